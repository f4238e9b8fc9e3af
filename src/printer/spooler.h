// The operating system's print spooler as a transport: RAW documents to a named printer
// queue (winspool on Windows, CUPS on Linux), and the listing of the local queues that the
// operator can map USB printers to.
//
// Which unit implements these is chosen by the build. A build without spooler support
// links spooler_unavailable.cpp, whose transports fail every operation with a clear error
// rather than pretend to print.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "printer/manager.h"

namespace calverin::printer {

// The transport for one spooler queue. `queueName` is already trimmed and never empty (the
// factory answers ErrQueueNotMapped before asking for it).
std::unique_ptr<Driver> NewSpoolerDriver(std::string queueName);

// The names of the local spooler queues, sorted, without empty names.
Result<std::vector<std::string>> ListSpoolerQueues(const Context& ctx);

}  // namespace calverin::printer
