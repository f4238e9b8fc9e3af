// A one-shot event: once set it stays set, and threads wait for it within a context.
//
// Thread-safety: safe for concurrent use.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"

namespace calverin {

class Latch {
 public:
  void Set() {
    {
      MutexLock lock(mu_);
      set_ = true;
    }
    cv_.NotifyAll();
  }

  // Returns once the latch is set; the context's error when it ends first.
  Status Wait(const Context& ctx) {
    auto wake = ctx.OnDone([this] {
      MutexLock lock(mu_);
      cv_.NotifyAll();
    });
    MutexLock lock(mu_);
    while (!set_ && !ctx.Done()) cv_.Wait(lock);
    if (set_) return OkStatus();
    return Err(*ctx.Err());
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool set_ GUARDED_BY(mu_) = false;
};

}  // namespace calverin
