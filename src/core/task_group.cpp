#include "core/task_group.h"

#include <exception>
#include <system_error>

namespace calverin {

Status TaskGroup::Spawn(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (stopping_) return Err("start task: task group is closed");
  try {
    if (!reaper_.joinable()) reaper_ = std::thread([this] { reapLoop(); });
    const uint64_t id = nextId_++;
    // The new thread's last step takes the lock, so it cannot hand itself to the reaper
    // before its handle is in running_.
    running_.emplace(id, std::thread([this, id, fn = std::move(fn)] {
                       try {
                         fn();
                       } catch (...) {
                       }
                       MutexLock done(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.NotifyAll();
                     }));
  } catch (const std::system_error& e) {
    return Err(Errorf("start task: {}", e.what()));
  }
  return OkStatus();
}

void TaskGroup::reapLoop() {
  MutexLock lock(mu_);
  for (;;) {
    while (finished_.empty() && !(stopping_ && running_.empty())) cv_.Wait(lock);
    if (finished_.empty()) return;
    std::vector<std::thread> done;
    done.swap(finished_);
    joining_ += done.size();
    lock.Unlock();
    for (auto& t : done) t.join();
    lock.Lock();
    joining_ -= done.size();
    cv_.NotifyAll();
  }
}

void TaskGroup::Wait() {
  std::thread reaper;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (!reaper_.joinable()) return;
    while (!running_.empty()) cv_.Wait(lock);
    cv_.NotifyAll();
    reaper = std::move(reaper_);
  }
  // The reaper joins what is left and ends once nothing runs.
  reaper.join();
}

size_t TaskGroup::Size() {
  MutexLock lock(mu_);
  return running_.size() + finished_.size() + joining_;
}

}  // namespace calverin
