// The production engine and local control server behind runEngine's seam. The engine's
// operations already have the shapes the server calls; these classes only forward.
#include <memory>
#include <utility>

#include "engine/engine.h"
#include "host/run_engine.h"
#include "ipc/server.h"

namespace calverin::host {
namespace {

// Sole owner of the engine service, which is destroyed with the adapter. It adds no locking, state
// or error handling, so the service's own rules on threads and call order apply unchanged to
// callers.
class EngineAdapter final : public Engine {
 public:
  explicit EngineAdapter(std::unique_ptr<engine::Service> service) : service_(std::move(service)) {}

  // Blocks until the context has ended and the service's threads are joined. The service starts
  // only once, so a second call returns an error.
  Status Run(const Context& ctx) override { return service_->Run(ctx); }

  model::ServiceSnapshot DetectPrinters(const Context& ctx) override {
    return service_->DetectPrinters(ctx);
  }
  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) override {
    return service_->ListUSBQueues(ctx);
  }
  Result<model::Credentials> Pair(const Context& ctx, std::string_view pairingCode) override {
    return service_->Pair(ctx, pairingCode);
  }
  Status SetUSBMappings(const std::vector<model::USBMapping>& mappings) override {
    return service_->SetUSBMappings(mappings);
  }
  model::ServiceSnapshot Snapshot() const override { return service_->Snapshot(); }
  Status TestPrint(const Context& ctx, uint64_t printerID) override {
    return service_->TestPrint(ctx, printerID);
  }
  Status Unpair(const Context& ctx) override { return service_->Unpair(ctx); }

 private:
  std::unique_ptr<engine::Service> service_;
};

class ServerListener final : public Listener {
 public:
  // The controller comes by reference and is not owned here; its lifetime remains the caller's
  // concern.
  ServerListener(ipc::Controller& controller, const std::string& pipeName)
      : server_(controller, pipeName) {}
  Status Serve(const Context& ctx) override { return server_.Serve(ctx); }

 private:
  ipc::Server server_;
};

}  // namespace

// Takes the parts by value and moves each into the new service, which leaves a single owner. The
// result is shared, so the service lives until the last holder lets go of the adapter.
std::shared_ptr<Engine> NewEngine(EngineParts parts) {
  return std::make_shared<EngineAdapter>(engine::New(std::move(parts.cloud), std::move(parts.store),
                                                     std::move(parts.printers),
                                                     std::move(parts.encoder),
                                                     std::move(parts.logger)));
}

// The caller alone owns the listener, and destroying it destroys the server inside.
std::unique_ptr<Listener> NewListener(ipc::Controller& controller, const std::string& pipeName) {
  return std::make_unique<ServerListener>(controller, pipeName);
}

}  // namespace calverin::host
