// On Linux the operator's desktop program reads the service's logs: the directory and files
// must be readable by others whatever the service's umask.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "diagnostics/log.h"
#include "fakes/fake_clock.h"
#include "support/temp_dir.h"

namespace calverin::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(LogPosixTest, FilesAreReadableByOthers) {
  calverin::testing::TempDir tmp;
  calverin::testing::FakeClock clock{SystemClock().Now()};
  const fs::path dir = tmp.path() / "logs";
  const mode_t old = ::umask(077);
  auto log = NewLogger(dir, clock);
  ::umask(old);
  ASSERT_TRUE(log) << log.error().Message();
  log->logger->Info("x");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const auto& e : fs::directory_iterator(dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << e.path();
  }
}

}  // namespace
}  // namespace calverin::diagnostics
