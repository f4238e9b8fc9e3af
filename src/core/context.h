// Cancellation and deadlines for every call that can block.
//
// A Context ends when it is cancelled, when its deadline passes or when its parent ends.
// Blocking operations take `const Context&` first and return Err() when it ends; code
// that blocks in the operating system registers OnDone to abort the call (shut a socket
// down, stop a transfer, cancel pipe I/O).
//
// Contexts are cheap handles to shared state and safe to use from any thread. Forgetting
// to call a CancelFunc leaks nothing: the child's state, its registration in the parent
// and its timer go away with the last handle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace calverin {

using SteadyClock = std::chrono::steady_clock;

namespace internal {
struct ContextState;
}

// Keeps an OnDone callback registered; destroying it unregisters the callback and, if the
// callback is running on another thread right now, waits for it to finish, so that
// whatever the callback touches may be released right after.
class DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(std::weak_ptr<internal::ContextState> state, unsigned long long id)
      : state_(std::move(state)), id_(id) {}
  DoneRegistration(DoneRegistration&& other) noexcept { *this = std::move(other); }
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration() { Release(); }

  // Unregisters now (same as destruction).
  void Release();

 private:
  std::weak_ptr<internal::ContextState> state_;
  unsigned long long id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  bool Done() const;
  // The reason the context ended (cancelled or deadline exceeded); nullopt while live.
  std::optional<Error> Err() const;
  // Err() as a Status, for `RETURN_IF_ERROR(ctx.Check());`.
  Status Check() const;
  std::optional<SteadyClock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; zero or less once passed).
  std::optional<SteadyClock::duration> Remaining() const;

  // Sleeps until the time passes or the context ends, whichever comes first. Returns true
  // when the whole time passed, false when the context ended first (as Clock::Sleep).
  bool Sleep(SteadyClock::duration d) const;
  bool SleepUntil(SteadyClock::time_point t) const;
  // Blocks until the context ends.
  void Wait() const;

  // Calls fn once when the context ends, on the thread that ends it, outside any lock;
  // at once on this thread if it already has. fn must be quick and must not block.
  [[nodiscard]] DoneRegistration OnDone(std::function<void()> fn) const;

 private:
  friend class CancelFunc;
  friend struct ContextFactory;
  explicit Context(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

// Cancels the context it came with (and its descendants). Copyable; calling it again does
// nothing.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()() const;

 private:
  friend struct ContextFactory;
  explicit CancelFunc(std::shared_ptr<internal::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<internal::ContextState> state_;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

ContextWithCancel WithCancel(const Context& parent);
ContextWithCancel WithDeadline(const Context& parent, SteadyClock::time_point deadline);
ContextWithCancel WithTimeout(const Context& parent, SteadyClock::duration timeout);

}  // namespace calverin
