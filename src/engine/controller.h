// The operator's operations on the engine, as the local control server (ipc::Server) calls
// them for the desktop program and the terminal client. The engine implements them; the
// server depends on this header only (calverin_engine_interfaces), never on the engine.
//
// Calls arrive concurrently from several connections, so implementations must be safe for
// concurrent use. Operations that take a context get the request's context (25 seconds,
// ended early when the service stops). Error texts travel back to the desktop program as
// the request's error, so their wording is part of the interface.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"

namespace calverin::engine {

// TestPrint's refusals of a test page beyond the engine's limit (test_print_limit.h); the
// desktop program tells them apart from a printer failure by these texts.
inline constexpr std::string_view kTestPrintBusyMessage = "a test page is already printing on this printer";
inline constexpr std::string_view kTestPrintLimitedPrefix = "test pages are limited to ";

class Controller {
 public:
  virtual ~Controller() = default;
  // Probes the printers and returns the snapshot afterwards.
  virtual model::ServiceSnapshot DetectPrinters(const Context& ctx) = 0;
  // The local printer queue names that USB printers can be mapped to.
  virtual Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) = 0;
  virtual Result<model::Credentials> Pair(const Context& ctx, std::string_view pairingCode) = 0;
  virtual Status SetUSBMappings(const std::vector<model::USBMapping>& mappings) = 0;
  virtual model::ServiceSnapshot Snapshot() const = 0;
  virtual Status TestPrint(const Context& ctx, uint64_t printerID) = 0;
  virtual Status Unpair(const Context& ctx) = 0;
};

}  // namespace calverin::engine
