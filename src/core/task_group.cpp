#include "ipc/task_group.h"

#include <exception>
#include <system_error>

namespace calverin::ipc {

Status TaskGroup::Spawn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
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
                       std::lock_guard done(mu_);
                       auto it = running_.find(id);
                       finished_.push_back(std::move(it->second));
                       running_.erase(it);
                       cv_.notify_all();
                     }));
  } catch (const std::system_error& e) {
    return Err(Errorf("start task: {}", e.what()));
  }
  return OkStatus();
}

void TaskGroup::reapLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return !finished_.empty() || (stopping_ && running_.empty()); });
    if (finished_.empty()) return;
    std::vector<std::thread> done;
    done.swap(finished_);
    joining_ += done.size();
    lock.unlock();
    for (auto& t : done) t.join();
    lock.lock();
    joining_ -= done.size();
    cv_.notify_all();
  }
}

void TaskGroup::Wait() {
  std::thread reaper;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    if (!reaper_.joinable()) return;
    cv_.wait(lock, [this] { return running_.empty(); });
    cv_.notify_all();
    reaper = std::move(reaper_);
  }
  // The reaper joins what is left and ends once nothing runs.
  reaper.join();
}

size_t TaskGroup::Size() {
  std::lock_guard lock(mu_);
  return running_.size() + finished_.size() + joining_;
}

}  // namespace calverin::ipc
