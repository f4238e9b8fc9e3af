// A hand-written Controller for the local control tests: canned snapshots and errors, a
// record of the calls in order, and an optional hook that runs inside the operations that
// take a context (to hold a request open until its context ends).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/controller.h"
#include "ipc/protocol.h"

namespace calverin::ipc::testing {

class FakeController : public engine::Controller {
 public:
  FakeController() {
    current.serviceOnline = true;
    current.version = "0.1.0.5";
    detected = current;
    detected.printers.push_back(model::PrinterRuntime{
        .printerID = 7, .printerKey = "7", .name = "Kitchen", .connectionType = "network",
        .status = std::string(model::kStatusOnline)});
  }

  model::ServiceSnapshot DetectPrinters(const Context& ctx) override {
    record("DetectPrinters");
    (void)runHook(ctx);
    std::lock_guard lock(mu);
    return detected;
  }
  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) override {
    record("ListUSBQueues");
    RETURN_IF_ERROR(runHook(ctx));
    std::lock_guard lock(mu);
    if (queuesError) return Err(*queuesError);
    return queues;
  }
  Result<model::Credentials> Pair(const Context& ctx, std::string_view code) override {
    record("Pair " + std::string(code));
    RETURN_IF_ERROR(runHook(ctx));
    std::lock_guard lock(mu);
    if (pairError) return Err(*pairError);
    current.paired = true;
    current.agentName = "Front desk";
    return model::Credentials{.agentID = 11, .agentToken = "secret-token", .restaurantID = 3,
                              .agentName = "Front desk"};
  }
  Status SetUSBMappings(const std::vector<model::USBMapping>& mappings) override {
    record("SetUSBMappings " + std::to_string(mappings.size()));
    std::lock_guard lock(mu);
    if (mappingsError) return Err(*mappingsError);
    savedMappings = mappings;
    return OkStatus();
  }
  model::ServiceSnapshot Snapshot() const override {
    record("Snapshot");
    std::lock_guard lock(mu);
    return current;
  }
  Status TestPrint(const Context& ctx, uint64_t printerID) override {
    record("TestPrint " + std::to_string(printerID));
    RETURN_IF_ERROR(runHook(ctx));
    std::lock_guard lock(mu);
    if (testPrintError) return Err(*testPrintError);
    return OkStatus();
  }
  Status Unpair(const Context& ctx) override {
    record("Unpair");
    RETURN_IF_ERROR(runHook(ctx));
    std::lock_guard lock(mu);
    if (unpairError) return Err(*unpairError);
    current.paired = false;
    return OkStatus();
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void ClearCalls() {
    std::lock_guard lock(mu);
    calls.clear();
  }

  // Set before the server starts (or under mu).
  mutable std::mutex mu;
  model::ServiceSnapshot current;
  model::ServiceSnapshot detected;
  std::vector<std::string> queues;
  std::optional<Error> pairError, unpairError, mappingsError, testPrintError, queuesError;
  std::vector<model::USBMapping> savedMappings;
  // Runs inside the operations that take a context; an error it returns becomes theirs.
  std::function<Status(const Context&)> hook;

 private:
  void record(std::string call) const {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
  Status runHook(const Context& ctx) {
    std::function<Status(const Context&)> h;
    {
      std::lock_guard lock(mu);
      h = hook;
    }
    return h ? h(ctx) : OkStatus();
  }

  mutable std::vector<std::string> calls;
};

}  // namespace calverin::ipc::testing
