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
#include <condition_variable>
#include <mutex>

namespace calverin {

class Notifier {
 public:
  void Notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_; });
    pending_ = false;
  }

  // Returns false when the time passed without a notification.
  bool WaitFor(std::chrono::steady_clock::duration d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

}  // namespace calverin
