// The stop signals of the Linux units (service_systemd.cpp, console_posix.cpp): SIGINT,
// SIGTERM and SIGHUP. They are blocked in every thread and taken by one dedicated thread
// with sigwait, so no real work ever runs in a signal handler and a signal that arrives
// while the service stops is simply taken and dropped.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "host/run_engine.h"

namespace calverin::host {

enum class StopSignal { kInterrupt, kTerminate, kHangup };

namespace internal {

// Blocks the stop signals in the calling thread; threads started afterwards inherit the
// mask. Call before the process starts any other thread. They stay blocked for the rest
// of the process, so a signal after the waiter is gone stays pending instead of ending the
// process halfway through its exit.
Status blockStopSignals();

// Console mode: runEngine until the first stop signal; the ones after it are swallowed.
Status runConsole(const Components& components);

}  // namespace internal

// Calls onSignal on its own thread for every stop signal until it is destroyed.
class SignalWaiter {
 public:
  explicit SignalWaiter(std::function<void(StopSignal)> onSignal);
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;
  ~SignalWaiter();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace calverin::host
