#include "net/resolve.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace calverin::net {
namespace {

using namespace std::chrono_literals;

TEST(Resolve, SystemResolverAnswersLocalNamesAndLiterals) {
  auto resolver = NewSystemResolver();
  auto local = resolver->LookupIP(Context::Background(), "localhost");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  ASSERT_FALSE(local->empty());
  for (const IPAddress& ip : *local) EXPECT_FALSE(IsPublicIP(ip)) << ip.ToString();

  auto literal = resolver->LookupIP(Context::Background(), "2001:db8::7");
  ASSERT_TRUE(literal.has_value()) << literal.error().Message();
  EXPECT_EQ(*literal, std::vector<IPAddress>{*ParseIP("2001:db8::7")});

  auto endpoints = LookupEndpoints(Context::Background(), "127.0.0.1", 9100);
  ASSERT_TRUE(endpoints.has_value()) << endpoints.error().Message();
  ASSERT_EQ(endpoints->size(), 1u);
  EXPECT_EQ(endpoints->front().ip(), IPAddress::V4(127, 0, 0, 1));
}

TEST(Resolve, EndedContextLooksNothingUp) {
  bool asked = false;
  auto resolver = NewSystemResolver([&](const std::string&) -> Result<std::vector<Endpoint>> {
    asked = true;
    return std::vector<Endpoint>{};
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = resolver->LookupIP(ctx, "printer.test");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(IsCancelled(cancelled.error()));
  EXPECT_FALSE(asked);

  auto [expired, cancelExpired] = WithTimeout(Context::Background(), 0s);
  auto late = LookupEndpoints(expired, "printer.test", 9100);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(late.error()));
}

// A lookup that hangs in the system resolver: the caller gets its context's error at once,
// and the lookup's late answer lands nowhere.
TEST(Resolve, LookupCancelledMidFlightReturnsAtOnce) {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> finished;
  auto resolver = NewSystemResolver([&, released](const std::string& host) -> Result<std::vector<Endpoint>> {
    started.set_value();
    released.wait();
    finished.set_value();
    return Err(fmt::format("lookup {}: no such host", host));
  });

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    started.get_future().wait();
    cancel();
  });
  const auto start = SteadyClock::now();
  auto result = resolver->LookupIP(ctx, "slow.test");
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(IsCancelled(result.error())) << result.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 5s);

  // The abandoned lookup finishes on its own once the resolver lets go.
  release.set_value();
  EXPECT_EQ(finished.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace calverin::net
