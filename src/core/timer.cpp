/*
 * Runs callbacks at their due times, one after another, on a single thread. Schedule and Cancel
 * edit the ordered map and its id index under one mutex, while Run sleeps until the earliest entry
 * is due, removes it and calls it with the mutex released. The two maps must change together,
 * because Cancel finds an entry's key through the index.
 */
#include "core/timer.h"

#include <map>
#include <thread>
#include <unordered_map>

#include "core/mutex.h"

namespace calverin::internal {

struct TimerService::Impl {
  Mutex mu;
  CondVar cv;
  // Ordered by due time, then by id so that equal times fire in scheduling order.
  std::map<std::pair<std::chrono::steady_clock::time_point, Id>, std::function<void()>> due
      GUARDED_BY(mu);
  std::unordered_map<Id, std::chrono::steady_clock::time_point> whenById GUARDED_BY(mu);
  Id nextId GUARDED_BY(mu) = 1;
  std::jthread thread;

  void Run() {
    MutexLock lock(mu);
    for (;;) {
      if (due.empty()) {
        cv.Wait(lock);
        continue;
      }
      auto first = due.begin();
      const auto when = first->first.first;
      if (std::chrono::steady_clock::now() < when) {
        // Every wake-up restarts the loop, since an earlier timer may have arrived or this one may
        // be gone.
        cv.WaitUntil(lock, when);
        continue;
      }
      auto fn = std::move(first->second);
      // Leaving both maps before the call lets fn run unlocked and makes a later Cancel a no-op.
      whenById.erase(first->first.second);
      due.erase(first);
      lock.Unlock();
      fn();
      lock.Lock();
    }
  }
};

TimerService::TimerService() : impl_(new Impl) {
  impl_->thread = std::jthread([impl = impl_] { impl->Run(); });
}

TimerService& TimerService::Get() {
  // Never destroyed: the thread may be waiting when the process exits.
  static TimerService* service = new TimerService;
  return *service;
}

TimerService::Id TimerService::Schedule(std::chrono::steady_clock::time_point when,
                                        std::function<void()> fn) {
  MutexLock lock(impl_->mu);
  const Id id = impl_->nextId++;
  // With a timer due at 10 s, adding one at 12 s needs no wake-up; one at 5 s does.
  const bool first = impl_->due.empty() || when < impl_->due.begin()->first.first;
  impl_->due.emplace(std::make_pair(when, id), std::move(fn));
  impl_->whenById.emplace(id, when);
  if (first) impl_->cv.NotifyOne();
  return id;
}

void TimerService::Cancel(Id id) {
  MutexLock lock(impl_->mu);
  auto it = impl_->whenById.find(id);
  if (it == impl_->whenById.end()) return;
  impl_->due.erase({it->second, id});
  impl_->whenById.erase(it);
}

}  // namespace calverin::internal
