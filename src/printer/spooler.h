// The operating system's print spooler as a transport: RAW documents to a named printer
// queue (winspool on Windows, CUPS on Linux), and the listing of the local queues that the
// operator can map USB printers to.
//
// The build picks the unit: spooler_windows.cpp binds winspool.drv by name on first use;
// spooler_cups.cpp talks IPP to the local CUPS scheduler through libcups, one connection
// per operation. Both hand the payload over untouched (RAW / application/vnd.cups-raw)
// under the document name "Calverin Print Job", and both answer a queue that needs the
// operator's attention with the same text, so the operator sees one message everywhere.
//
// Thread-safety: a driver is made for one operation and used by one task; the listing may
// be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "printer/manager.h"

namespace calverin::printer {

// The document (job) name every spooled payload carries.
inline constexpr const char* kSpoolerDocumentName = "Calverin Print Job";

// "Windows printer queue is paused, offline, or requires attention": a probe found the
// queue unable to print now. Recognised by identity.
const Error& ErrQueueNeedsAttention();

// The transport for one spooler queue. `queueName` is already trimmed and never empty (the
// factory answers ErrQueueNotMapped before asking for it).
std::unique_ptr<Driver> NewSpoolerDriver(std::string queueName);

// The names of the local spooler queues, sorted by their UTF-8 bytes, without empty names.
// No queues at all is an empty list, not an error.
Result<std::vector<std::string>> ListSpoolerQueues(const Context& ctx);

}  // namespace calverin::printer
