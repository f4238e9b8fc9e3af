#include <mutex>

#include "calverin/build_settings.h"
#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

constexpr auto kUnpairLimit = std::chrono::seconds(15);

}  // namespace

Result<model::Credentials> Service::Pair(const Context& ctx, std::string_view pairingCode) {
  ASSIGN_OR_RETURN(const model::PairResult paired,
                   cloud_->Pair(ctx, pairingCode, hostname_, build::kVersion));
  // Credentials without an agent id or token would read as "not paired" after the next
  // start and could not sign a single cloud call: not a pairing.
  if (paired.agent.id == 0 || paired.agentToken.empty()) {
    return Err("pairing answer lacks the agent id or token");
  }
  const model::Credentials credentials{
      .agentID = paired.agent.id,
      .agentToken = paired.agentToken,
      .restaurantID = paired.agent.restaurantID,
      .agentName = paired.agent.name,
  };
  RETURN_IF_ERROR(store_->SaveCredentials(credentials));
  {
    WriterLock lock(mu_);
    credentials_ = credentials;
    snapshot_.paired = true;
    snapshot_.agentName = credentials.agentName;
    snapshot_.restaurantID = credentials.restaurantID;
  }
  // A failed refresh does not undo the pairing; the next tick reports it again.
  refreshConfig(ctx);
  probePrinters(ctx);
  clearError();
  return credentials;
}

Status Service::Unpair(const Context& ctx) {
  // An unreadable journal may hold jobs that would be stranded without credentials.
  RETURN_IF_ERROR(refreshJobCounts());
  {
    ReaderLock lock(mu_);
    if (snapshot_.pendingJobs > 0 || snapshot_.uncertainJobs > 0) {
      return Err(std::string(msg::kUnpairRefused));
    }
  }
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID != 0) {
    auto limited = WithTimeout(ctx, kUnpairLimit);
    RETURN_IF_ERROR(cloud_->Unpair(limited.ctx, credentials));
  }
  RETURN_IF_ERROR(store_->ClearCredentials());

  WriterLock lock(mu_);
  credentials_ = {};
  config_ = {};
  ready_.clear();
  snapshot_ = model::ServiceSnapshot{};
  snapshot_.serviceOnline = true;
  snapshot_.version = std::string(build::kVersion);
  // The printer manager keeps the former printers: publishing shows them until a new
  // configuration replaces them.
  publishLocked();
  return OkStatus();
}

Status Service::SetUSBMappings(const std::vector<model::USBMapping>& mappings) {
  RETURN_IF_ERROR(store_->SaveMappings(mappings));
  std::vector<model::PrinterConfig> printers;
  {
    ReaderLock lock(mu_);
    printers = config_.printers;
  }
  printers_->Configure(printers, mappings);
  return OkStatus();
}

Result<std::vector<std::string>> Service::ListUSBQueues(const Context& ctx) {
  return printers_->ListUSBQueues(ctx);
}

model::ServiceSnapshot Service::DetectPrinters(const Context& ctx) {
  probePrinters(ctx);
  return Snapshot();
}

Status Service::TestPrint(const Context& ctx, uint64_t printerID) {
  const auto printer = printerConfig(printerID);
  if (!printer) return Err(std::string(msg::kPrinterNotConfigured));
  ASSIGN_OR_RETURN(const std::string page, encoder_->TestPage(printer->name, printer->paperWidthMM));
  return printers_->Print(ctx, printerID, page);
}

}  // namespace calverin::engine
