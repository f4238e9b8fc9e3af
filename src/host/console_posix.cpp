// Console mode on Linux: the service runs in a terminal until SIGINT, SIGTERM or SIGHUP.
#include "host/signals.h"

namespace calverin::host {

Status internal::runConsole(const Components& components) {
  auto stop = WithCancel(Context::Background());
  // The first signal stops the run; cancelling again is a no-op, so later ones are
  // swallowed while it stops.
  SignalWaiter waiter([cancel = stop.cancel](StopSignal) { cancel(); });
  return internal::runEngine(stop.ctx, [] {}, components);
}

}  // namespace calverin::host
