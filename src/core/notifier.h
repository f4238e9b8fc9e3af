// A level-triggered wake-up shared by several event sources (tickers, queues, a context),
// so that one thread can wait for whichever comes first and then look at each source:
//
//   for (;;) {
//     if (ctx.Done()) ...; else if (claimTicker->TryTake()) ...; else notifier->Wait();
//   }
//
// Notify before Wait is never lost: Wait returns at once and clears the flag.
#pragma once

#include <chrono>

#include "core/mutex.h"

namespace calverin {

class Notifier {
 public:
  void Notify() {
    {
      MutexLock lock(mu_);
      pending_ = true;
    }
    cv_.NotifyAll();
  }

  void Wait() {
    MutexLock lock(mu_);
    while (!pending_) cv_.Wait(lock);
    pending_ = false;
  }

  // Returns false when the time passed without a notification.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    const auto deadline = std::chrono::steady_clock::now() + d;
    MutexLock lock(mu_);
    while (!pending_) {
      if (!cv_.WaitUntil(lock, deadline) && !pending_) return false;
    }
    pending_ = false;
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
};

}  // namespace calverin
