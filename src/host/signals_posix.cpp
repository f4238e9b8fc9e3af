#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "host/signals.h"

namespace calverin::host {
namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

Status internal::blockStopSignals() {
  const sigset_t set = stopSet();
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Err(Wrap("block stop signals", SystemError(rc)));
  }
  return OkStatus();
}

struct SignalWaiter::Impl {
  std::atomic<bool> ending{false};
  std::jthread thread;
};

SignalWaiter::SignalWaiter(std::function<void(StopSignal)> onSignal) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::jthread([impl = impl_.get(), onSignal = std::move(onSignal)] {
    const sigset_t set = stopSet();
    // Blocked here as well, so the wake-up in the destructor can never take the default
    // action, even if the caller forgot blockStopSignals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) != 0) continue;
      if (impl->ending.load()) return;
      onSignal(signo == SIGINT    ? StopSignal::kInterrupt
               : signo == SIGTERM ? StopSignal::kTerminate
                                  : StopSignal::kHangup);
    }
  });
}

SignalWaiter::~SignalWaiter() {
  // Wakes the thread with a signal of its own set, aimed at it alone; whatever it takes
  // from now on is dropped.
  impl_->ending.store(true);
  pthread_kill(impl_->thread.native_handle(), SIGTERM);
  impl_->thread.join();
}

}  // namespace calverin::host
