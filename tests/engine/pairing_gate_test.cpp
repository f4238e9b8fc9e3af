// Pairing changes one at a time, and the claims they keep out and wait for.
#include <gtest/gtest.h>

#include <future>

#include "engine/pairing_gate.h"

namespace calverin::engine {
namespace {

using namespace std::chrono_literals;

// A context that ends soon: long enough for a waiter to start waiting, short enough that a
// test sees it give up.
ContextWithCancel Soon() { return WithTimeout(Context::Background(), 50ms); }

TEST(PairingGate, ChangesRunOneAtATime) {
  PairingGate gate;
  auto first = gate.BeginChange(Context::Background(), false);
  ASSERT_TRUE(first);

  auto soon = Soon();
  auto waited = gate.BeginChange(soon.ctx, false);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(IsDeadlineExceeded(waited.error()));

  auto second = std::async(std::launch::async, [&] { return gate.BeginChange(Context::Background(), true).has_value(); });
  { auto ended = std::move(*first); }  // the first change ends
  EXPECT_TRUE(second.get());
}

TEST(PairingGate, NoClaimStartsWhileAChangeRuns) {
  PairingGate gate;
  {
    auto change = gate.BeginChange(Context::Background(), false);
    ASSERT_TRUE(change);
    EXPECT_FALSE(gate.EnterClaim().has_value());
  }
  EXPECT_TRUE(gate.EnterClaim().has_value());
}

// Unpairing waits for the claims in flight and then counts what they leased until each job
// is queued; a pairing does not wait for them.
TEST(PairingGate, DrainingWaitsForClaimsInFlightAndCountsTheirJobs) {
  PairingGate gate;
  auto claim = gate.EnterClaim();
  ASSERT_TRUE(claim);
  EXPECT_TRUE(gate.BeginChange(Context::Background(), false).has_value());

  auto soon = Soon();
  auto gaveUp = gate.BeginChange(soon.ctx, true);
  ASSERT_FALSE(gaveUp);
  EXPECT_TRUE(IsDeadlineExceeded(gaveUp.error()));
  // Giving up leaves no change behind: claims still start.
  EXPECT_TRUE(gate.EnterClaim().has_value());

  auto drained = std::async(std::launch::async, [&] { return gate.BeginChange(Context::Background(), true).has_value(); });
  claim->Leave(3);
  ASSERT_TRUE(drained.get());
  EXPECT_EQ(gate.LeasedNotQueued(), 3);
  gate.ReleaseLeased(2);
  EXPECT_EQ(gate.LeasedNotQueued(), 1);
}

TEST(PairingGate, AClaimThatEndsWithoutLeavingLeasesNothing) {
  PairingGate gate;
  {
    auto claim = gate.EnterClaim();
    ASSERT_TRUE(claim);
    auto moved = std::move(*claim);  // only the moved-to token leaves
  }
  auto soon = Soon();
  EXPECT_TRUE(gate.BeginChange(soon.ctx, true).has_value());
  EXPECT_EQ(gate.LeasedNotQueued(), 0);
}

}  // namespace
}  // namespace calverin::engine
