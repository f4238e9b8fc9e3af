// The service's open-descriptor budget (POSIX).
//
// systemd, like most shells, starts programs with a soft limit of 1,024 open descriptors
// and a much higher hard limit. Nothing here uses select(), so the low soft limit only
// risks running out: printer connections, journal files and the log would fail once local
// control clients held the rest. Start-up raises the soft limit to the hard one, and the
// local control server holds at most its connection cap (ServerOptions::maxConnections, 64)
// of them, far below either limit: clients beyond the cap wait in the socket's backlog,
// which costs the service no descriptor.
#pragma once

#include <cstdint>

#include "core/error.h"

namespace calverin::host {

// Raises the soft limit on open descriptors to the hard limit (to the system's per-process
// maximum when the hard limit is unlimited) and returns the soft limit now in force.
Result<uint64_t> RaiseDescriptorLimit();

}  // namespace calverin::host
