#include "host/descriptors.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace calverin::host {
namespace {

// Starts from systemd's soft limit of 1,024 (or lower, if the hard limit is lower) and
// expects the hard one afterwards.
TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max == RLIM_INFINITY ? 1024 : std::min<rlim_t>(1024, before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised) << raised.error().Message();
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, *raised);
  if (before.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(after.rlim_cur, before.rlim_max);
  }
  EXPECT_GE(after.rlim_cur, lowered.rlim_cur);
  // Raising again changes nothing.
  EXPECT_EQ(*RaiseDescriptorLimit(), *raised);
}

}  // namespace
}  // namespace calverin::host
