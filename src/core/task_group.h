// Runs tasks on threads of their own, as many at once as there are tasks, and joins each
// thread soon after its task ends, so finished threads never pile up in a long-running
// server. Wait() blocks until every task has ended and every thread is joined; after it
// the group takes no new tasks.
//
// Thread-safety: Spawn and Wait may be called from any thread; Wait must not be called
// from inside a task.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"

namespace calverin {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  // Starts fn on a new thread. Fails (and fn does not run) when the system has no thread
  // to give or Wait has begun. An exception that escapes fn ends only that task.
  Status Spawn(std::function<void()> fn);
  // Waits for every task; later Spawn calls fail.
  void Wait();
  // Tasks started and not yet joined.
  size_t Size();

 private:
  void reapLoop();

  Mutex mu_;
  CondVar cv_;
  std::map<uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::vector<std::thread> finished_ GUARDED_BY(mu_);
  uint64_t nextId_ GUARDED_BY(mu_) = 0;
  size_t joining_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread reaper_ GUARDED_BY(mu_);
};

}  // namespace calverin
