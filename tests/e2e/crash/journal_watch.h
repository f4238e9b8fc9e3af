// Watches the service's journal directory (inotify) and calls the test the moment an entry
// in a chosen state has been renamed into place, so a kill can land right after that write.
//
// Thread-safety: Arm and Disarm may be called from any thread; the callback runs on the
// watcher's thread with no lock held.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/mutex.h"
#include "storage/store.h"

namespace calverin::e2e {

class JournalWatch {
 public:
  // `journal` must exist; `store` reads the entries (the service's own store on its data).
  JournalWatch(std::filesystem::path journal, storage::Store& store);
  ~JournalWatch();
  JournalWatch(const JournalWatch&) = delete;
  JournalWatch& operator=(const JournalWatch&) = delete;

  // Empty when the watch could not be set up.
  const std::string& problem() const { return problem_; }

  // Calls `hit` with the job id once, at the first entry written in `state` from now on.
  void Arm(std::string state, std::function<void(uint64_t)> hit);
  void Disarm();

 private:
  void loop();

  std::filesystem::path journal_;
  storage::Store& store_;
  int fd_ = -1;
  std::string problem_;
  std::atomic<bool> stopping_{false};
  Mutex mu_;
  std::string state_ GUARDED_BY(mu_);
  std::function<void(uint64_t)> hit_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace calverin::e2e
