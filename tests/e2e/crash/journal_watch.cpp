/*
 * A background thread waits for renames into the directory, takes the job number from the file
 * name and reads that entry back through the store to compare its state with the armed one. On a
 * match it takes the callback out under the mutex and runs it unlocked, so each Arm fires at most
 * once. The thread starts only if the watch was set up.
 */
#include "journal_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace calverin::e2e {

JournalWatch::JournalWatch(std::filesystem::path journal, storage::Store& store)
    : journal_(std::move(journal)), store_(store) {
  fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0 || ::inotify_add_watch(fd_, journal_.c_str(), IN_MOVED_TO) < 0) {
    problem_ = fmt::format("watch {}: {}", journal_.string(), std::strerror(errno));
    return;
  }
  thread_ = std::thread([this] { loop(); });
}

JournalWatch::~JournalWatch() {
  // The loop sees this within its 100 ms poll timeout; a callback still running delays the join.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void JournalWatch::Arm(std::string state, std::function<void(uint64_t)> hit) {
  MutexLock lock(mu_);
  state_ = std::move(state);
  hit_ = std::move(hit);
}

// A callback the loop has already taken out can still run after this returns.
void JournalWatch::Disarm() {
  MutexLock lock(mu_);
  hit_ = nullptr;
}

void JournalWatch::loop() {
  alignas(inotify_event) char buffer[16 * 1024];
  while (!stopping_) {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      uint64_t job = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), job);
      // "12.bin" gives job 12 and leaves ".bin"; "12.bin.tmp" is skipped.
      if (ec != std::errc() || std::string_view(end, name.data() + name.size()) != ".bin") continue;
      std::string wanted;
      {
        MutexLock lock(mu_);
        if (!hit_) continue;
        wanted = state_;
      }
      // The entry may already have moved on (or gone): then this was not the moment.
      auto entry = store_.ReadJournal(job);
      if (!entry || !*entry || (*entry)->state != wanted) continue;
      std::function<void(uint64_t)> hit;
      {
        MutexLock lock(mu_);
        // Arm may have changed the state during the unlocked read; after Disarm the state still
        // matches, but the callback is empty.
        if (state_ != wanted) continue;
        hit = std::move(hit_);
        hit_ = nullptr;
      }
      if (hit) hit(job);
    }
  }
}

}  // namespace calverin::e2e
