/*
 * Checks that ending a context, by cancel or by deadline, reaches its descendants and no ancestor,
 * and that OnDone callbacks follow it. Each test builds its own contexts from Background, ends
 * one, then reads Done, Err and Check. The registration returned by OnDone controls the callback's
 * lifetime: destroying it drops a callback that has not started and waits for one that is running.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/context.h"

namespace calverin {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsDescendantsNotAncestors) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);

  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(IsCancelled(*grandchild.Err()));
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(parent.Err().has_value());
  EXPECT_TRUE(parent.Check().has_value());
  cancelParent();
  EXPECT_FALSE(Context::Background().Done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline().has_value());
  const auto start = SteadyClock::now();
  // The sleep asks for 10s but the 30ms deadline must cut it short. The 5s bound below leaves
  // slack for a slow machine.
  EXPECT_FALSE(ctx.Sleep(10s));
  EXPECT_LT(SteadyClock::now() - start, 5s);
  EXPECT_TRUE(IsDeadlineExceeded(*ctx.Err()));
  EXPECT_EQ(ctx.Check().error().Message(), "context deadline exceeded");

  // A child inherits an earlier deadline of its parent.
  auto [parent, c1] = WithTimeout(Context::Background(), 1h);
  auto [child, c2] = WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());

  // An expired deadline ends the context at once.
  auto [past, c3] = WithDeadline(Context::Background(), SteadyClock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(Context, OnDoneRunsOnceAndRegistrationCanBeReleased) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls{0}, released{0};
  auto reg = ctx.OnDone([&] { ++calls; });
  {
    // The registration dies at the end of this block, before cancel, so released stays 0.
    auto gone = ctx.OnDone([&] { ++released; });
  }
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(released, 0);
  // Registering on an ended context runs at once.
  auto late = ctx.OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = std::make_unique<DoneRegistration>(ctx.OnDone([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  }));
  // Cancelling on another thread lets the callback be inside its 100ms sleep when this thread
  // drops the registration. A reset that did not wait would read finished as false.
  std::jthread canceller([&, cancel = cancel] { cancel(); });
  while (!entered) std::this_thread::yield();
  reg.reset();
  EXPECT_TRUE(finished);
}

TEST(Context, ManyShortLivedChildrenOfALongLivedParent) {
  auto [parent, cancel] = WithCancel(Context::Background());
  for (int i = 0; i < 10000; ++i) {
    auto [child, c] = WithTimeout(parent, 1h);
    (void)child;
  }
  cancel();
  EXPECT_TRUE(parent.Done());
}

}  // namespace
}  // namespace calverin
