/*
 * Checks that a TaskGroup joins threads as they finish, survives a task that throws, and takes no
 * new task after Wait.
 */
#include "core/task_group.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "core/context.h"

namespace calverin {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, JoinsFinishedThreadsWithoutWaitingForTheRest) {
  TaskGroup group;
  // Declared after the group, so it is destroyed first. If an assertion returns early, the
  // abandoned promise makes the future ready and the waiting task can end.
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  ASSERT_TRUE(group.Spawn([gate] { gate.wait(); }));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(group.Spawn([] {}));
  ASSERT_TRUE(group.Spawn([] { throw std::runtime_error("escapes"); }));
  // The 51 short tasks are joined while the first still runs.
  const auto until = SteadyClock::now() + 20s;
  while (group.Size() > 1 && SteadyClock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(group.Size(), 1u);
  release.set_value();
  group.Wait();
  EXPECT_EQ(group.Size(), 0u);
  EXPECT_FALSE(group.Spawn([] {}));
}

}  // namespace
}  // namespace calverin
