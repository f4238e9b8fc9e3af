// Blocking calls that nothing can interrupt (the system's name resolver, a signature check
// that fetches revocation lists) under a context all the same.
//
// WaitOffThread runs the call on a helper thread of its own and waits for its result, the
// context's end or the deadline, whichever comes first. An abandoned call finishes in the
// background and its result is dropped; what the helper and the waiting caller share lives
// as long as either of them, so the call must own everything it touches.
//
// Thread-safety: safe from any thread; each call has its own helper.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace calverin {

// The call's result, or nullopt when the context ended or the deadline passed first
// (SteadyClock::time_point::max() for none); the caller tells the two apart with ctx.Err().
template <class T>
std::optional<Result<T>> WaitOffThread(const Context& ctx, SteadyClock::time_point deadline,
                                       std::function<Result<T>()> call) {
  struct Pending {
    Mutex mu;
    CondVar cv;
    std::optional<Result<T>> result GUARDED_BY(mu);
  };
  auto pending = std::make_shared<Pending>();
  std::thread([pending, call = std::move(call)] {
    auto result = call();
    MutexLock lock(pending->mu);
    pending->result = std::move(result);
    pending->cv.NotifyAll();
  }).detach();

  auto wake = ctx.OnDone([pending] {
    MutexLock lock(pending->mu);
    pending->cv.NotifyAll();
  });
  MutexLock lock(pending->mu);
  while (!pending->result && !ctx.Done()) {
    if (deadline == SteadyClock::time_point::max()) {
      pending->cv.Wait(lock);
    } else if (!pending->cv.WaitUntil(lock, deadline)) {
      break;
    }
  }
  if (pending->result) return std::move(*pending->result);
  return std::nullopt;
}

}  // namespace calverin
