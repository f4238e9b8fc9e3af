// Thread affinity, checked in debug builds: state that no lock guards because one thread
// alone touches it (the desktop program's models, which its UI thread owns) says so with a
// SequenceChecker, and every entry point checks it.
//
//   SequenceChecker ui_;                  // bound by the first Check
//   void Notices::Update(...) { ui_.Check(); ... }
//
// A Check on another thread than the one the checker is bound to stops the program at once
// with the place of the call, where the mistake is, rather than later with a torn value.
// Release builds (NDEBUG) check nothing; the checker keeps its size there, so that units of
// both kinds agree on the layout of what holds one.
//
// Thread-safety: Check may be called from any thread (that is its point); Bind and Detach
// from the thread that owns the checker, or before it is shared.
#pragma once

#include <atomic>
#include <source_location>
#include <string_view>
#include <thread>

namespace calverin {

// Whether this build runs the debug-only checks.
#ifdef NDEBUG
inline constexpr bool kDebugChecks = false;
#else
inline constexpr bool kDebugChecks = true;
#endif

namespace internal {
// Reports the call at `where` as made on the wrong thread (`owner` names the right one) and
// aborts.
[[noreturn]] void WrongThread(std::string_view owner, std::source_location where);
}  // namespace internal

class SequenceChecker {
 public:
  // Unbound: the first Check binds it to its thread.
  SequenceChecker() = default;
  // A copy belongs to no thread yet: the object that holds it may start a life elsewhere.
  SequenceChecker(const SequenceChecker&) {}
  SequenceChecker& operator=(const SequenceChecker&) { return *this; }

  // Binds the checker to the calling thread now.
  void Bind() { owner_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  // Unbinds it; the next Check binds it again (an object handed over to another thread
  // before its first use there).
  void Detach() { owner_.store(std::thread::id(), std::memory_order_relaxed); }

  // Debug builds: returns on the bound thread (binding an unbound checker to the caller)
  // and stops the program on any other.
  void Check(std::source_location where = std::source_location::current()) const {
    if constexpr (kDebugChecks) {
      if (!OnBoundThread()) internal::WrongThread("the thread that first used it", where);
    }
  }

  // Whether the caller is on the bound thread; binds an unbound checker to the caller.
  bool OnBoundThread() const {
    const std::thread::id self = std::this_thread::get_id();
    std::thread::id owner;
    if (owner_.compare_exchange_strong(owner, self, std::memory_order_relaxed)) return true;
    return owner == self;
  }

 private:
  mutable std::atomic<std::thread::id> owner_{};
};

}  // namespace calverin
