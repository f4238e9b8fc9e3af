/*
 * Checks which thread a SequenceChecker belongs to as it is first used, detached, bound again,
 * copied and raced for, and that Check ends a debug build when called from another thread.
 */
#include "core/sequence_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace calverin {
namespace {

// The join makes the plain bool readable here. Asking can itself bind an unbound checker to the
// short-lived thread.
bool OnBoundThreadElsewhere(const SequenceChecker& checker) {
  bool on = false;
  std::thread([&] { on = checker.OnBoundThread(); }).join();
  return on;
}

TEST(SequenceCheckerTest, BelongsToTheThreadThatFirstUsesItUntilDetached) {
  SequenceChecker checker;
  EXPECT_TRUE(checker.OnBoundThread());  // binds it here
  EXPECT_TRUE(checker.OnBoundThread());
  EXPECT_FALSE(OnBoundThreadElsewhere(checker));

  checker.Detach();
  EXPECT_TRUE(OnBoundThreadElsewhere(checker));  // the other thread took it
  EXPECT_FALSE(checker.OnBoundThread());

  // Takes the checker back although the thread that owned it has already ended.
  checker.Bind();
  EXPECT_TRUE(checker.OnBoundThread());
  EXPECT_FALSE(OnBoundThreadElsewhere(checker));

  // A copy starts unbound, whatever its original belongs to.
  const SequenceChecker copy = checker;
  EXPECT_TRUE(OnBoundThreadElsewhere(copy));
  EXPECT_FALSE(copy.OnBoundThread());
}

TEST(SequenceCheckerTest, ThreadsRacingForAnUnboundCheckerLeaveOneOwner) {
  constexpr int kThreads = 8;
  SequenceChecker checker;
  // Holds every thread until the eighth arrives, so that their first calls overlap.
  std::latch start(kThreads);
  std::atomic<int> owners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      if (checker.OnBoundThread()) ++owners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(owners.load(), 1);
}

TEST(SequenceCheckerDeathTest, ACheckOffTheBoundThreadStopsTheProgramAtTheCall) {
  if (!kDebugChecks) GTEST_SKIP() << "release builds do not check thread affinity";
  // This style runs the test afresh in a child process, which suits a statement that starts a
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SequenceChecker checker;
  checker.Check();  // bound here, and quiet
  EXPECT_DEATH(std::thread([&] { checker.Check(); }).join(),
               "sequence_checker_test.cpp:[0-9]+: .*called off its thread");
}

}  // namespace
}  // namespace calverin
