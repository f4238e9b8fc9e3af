#include <gtest/gtest.h>

#include <thread>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/latch.h"

namespace calverin {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueue, PushWaitsForRoomUntilTheContextEnds) {
  BoundedQueue<int> q(2);
  ASSERT_TRUE(q.Push(Context::Background(), 1));
  ASSERT_TRUE(q.Push(Context::Background(), 2));
  EXPECT_FALSE(q.TryPush(3));

  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  auto st = q.Push(ctx, 3);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadlineExceeded(st.error()));
  // The push that timed out must not leave its item behind.
  EXPECT_EQ(q.Size(), 2u);

  std::jthread consumer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(q.Pop(), 1);
  });
  EXPECT_TRUE(q.Push(Context::Background(), 3));
  // Joining first makes this thread the only consumer, so the order of the pops below is fixed.
  consumer.join();

  q.Close();
  EXPECT_EQ(q.Push(Context::Background(), 4).error().Message(), "queue closed");
  // Closing refuses new items but keeps the queued ones: 2 and 3 still come out, then nullopt.
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(BoundedQueue, CloseWakesAWaitingConsumer) {
  BoundedQueue<int> q(1);
  std::jthread closer([&] {
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  EXPECT_EQ(q.Pop(), std::nullopt);
}

TEST(SystemClock, TickerKeepsAtMostOnePendingTick) {
  auto notifier = std::make_shared<Notifier>();
  auto ticker = SystemClock().NewTicker(10ms, notifier);
  EXPECT_TRUE(notifier->WaitFor(5s));
  std::this_thread::sleep_for(50ms);  // several periods pass untaken
  const auto taken = std::chrono::steady_clock::now();
  EXPECT_TRUE(ticker->TryTake());
  const bool again = ticker->TryTake();
  // A loaded machine may let the next period pass between the two calls; only a second
  // tick within the same period would be one kept too many.
  if (std::chrono::steady_clock::now() - taken < 10ms) EXPECT_FALSE(again);
  ticker->Stop();
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(ticker->TryTake());

  auto fired = std::make_shared<Notifier>();
  auto timer = SystemClock().NewTimer(5ms, fired);
  ASSERT_TRUE(fired->WaitFor(5s));
  EXPECT_TRUE(timer->TryTake());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(timer->TryTake());
}

TEST(SystemClock, SleepEndsEarlyWithTheContext) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(SystemClock().Sleep(ctx, 1h));
  EXPECT_TRUE(SystemClock().Sleep(Context::Background(), 1ms));
}

// A waiter gives up with its context's error; one that waits when the latch is set, and
// every one after it, goes on.
TEST(Latch, WaitEndsWhenSetOrWithTheContext) {
  Latch latch;
  auto [expiring, cancelExpiring] = WithTimeout(Context::Background(), 20ms);
  auto expired = latch.Wait(expiring);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsDeadlineExceeded(expired.error()));
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(IsCancelled(latch.Wait(cancelled).error()));

  std::jthread waiter([&] { EXPECT_TRUE(latch.Wait(Context::Background())); });
  latch.Set();
  waiter.join();
  EXPECT_TRUE(latch.Wait(cancelled));  // set stays set, even for an ended context
}

}  // namespace
}  // namespace calverin
