#include <mutex>

#include <fmt/format.h>

#include "calverin/build_settings.h"
#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

constexpr auto kUnpairLimit = std::chrono::seconds(15);

}  // namespace

Result<model::Credentials> Service::Pair(const Context& ctx, std::string_view pairingCode) {
  auto paired = pair(ctx, pairingCode);
  if (paired) {
    logger_->Info("agent paired", {{"diagnostic", fmt::format("agent {} {}", paired->agentID, Quote(paired->agentName))}});
  } else {
    logger_->Warn("pair agent", {{"error", paired.error()}});
  }
  return paired;
}

Result<model::Credentials> Service::pair(const Context& ctx, std::string_view pairingCode) {
  // Pairing uses up the code: credentials the cloud issues but this PC cannot keep would
  // leave an agent in the cloud that nothing here can act for.
  RETURN_IF_ERROR(store_->CheckCredentialsWritable(),
                  "the credentials cannot be saved on this computer, so pairing was not attempted");
  ASSIGN_OR_RETURN(const PairingGate::Change change, pairingGate_.BeginChange(ctx, false));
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
  const Status saved = store_->SaveCredentials(credentials);
  noteStoreWrite(saved);
  RETURN_IF_ERROR(saved);
  {
    WriterLock lock(mu_);
    setCredentialsLocked(credentials);
  }
  // A failed refresh does not undo the pairing; the next tick reports it again. Claims
  // resume once the new configuration's printers have been probed.
  refreshConfig(ctx);
  probePrinters(ctx);
  publishError({});
  return credentials;
}

Status Service::Unpair(const Context& ctx) {
  const uint64_t agentID = currentCredentials().agentID;
  Status unpaired = unpair(ctx);
  if (unpaired) {
    logger_->Info("agent unpaired", {{"diagnostic", fmt::format("agent {}", agentID)}});
  } else {
    logger_->Warn("unpair agent", {{"error", unpaired.error()}});
  }
  return unpaired;
}

Status Service::unpair(const Context& ctx) {
  // A claim in flight may be leasing jobs right now: they must be counted below, or they
  // would reach the journal with no credentials to settle them.
  ASSIGN_OR_RETURN(const PairingGate::Change change, pairingGate_.BeginChange(ctx, true));
  // Leased jobs not yet queued. None can be added now; read before the recount, so that a
  // job that moves into the queue meanwhile is counted there.
  if (pairingGate_.LeasedNotQueued() > 0) return Err(std::string(msg::kUnpairRefused));
  // An unreadable journal may hold jobs that would be stranded without credentials.
  RETURN_IF_ERROR(refreshJobCounts());
  bool refused = false;
  std::vector<uint64_t> neverPrinted;
  {
    ReaderLock lock(mu_);
    refused = snapshot_.credentialsRefused;
    if (!refused) {
      if (snapshot_.pendingJobs > 0 || snapshot_.uncertainJobs > 0) {
        return Err(std::string(msg::kUnpairRefused));
      }
    } else {
      // The cloud no longer knows this agent: its job counts are gone, and the jobs it had
      // leased to it go back with their leases. Only what is or may be on paper, or is in a
      // worker's hands, still holds the pairing; entries of jobs that never reached a
      // printer are dropped, as they could never be reported.
      auto claimedOnly = journal_.NeverPrinted();
      if (!activeJobs_.empty() || jobs_.Size() > 0 || !claimedOnly) return Err(std::string(msg::kUnpairRefused));
      neverPrinted = std::move(*claimedOnly);
    }
  }
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID != 0) {
    auto limited = WithTimeout(ctx, kUnpairLimit);
    auto told = cloud_->Unpair(limited.ctx, credentials);
    // A cloud that refuses the credentials has let the agent go already.
    if (!told && !(refused && Is(told.error(), ErrCredentialsRefused()))) return Err(std::move(told).error());
  }
  for (uint64_t jobID : neverPrinted) RETURN_IF_ERROR(deleteJournal(jobID));
  RETURN_IF_ERROR(store_->ClearCredentials());

  WriterLock lock(mu_);
  setCredentialsLocked({});
  config_ = {};
  snapshot_ = model::ServiceSnapshot{};
  snapshot_.serviceOnline = true;
  snapshot_.version = std::string(build::kVersion);
  // The printer manager keeps the former printers: publishing shows them until a new
  // configuration replaces them.
  publishLocked();
  return OkStatus();
}

Status Service::SetUSBMappings(const std::vector<model::USBMapping>& mappings) {
  // Two saves at once must leave the manager with the one the file holds.
  MutexLock saving(mappingsSaveMu_);
  const Status saved = store_->SaveMappings(mappings);
  noteStoreWrite(saved);
  RETURN_IF_ERROR(saved);
  WriterLock lock(mu_);
  mappings_ = mappings;
  ++mappingsVersion_;
  configureLocked(config_.printers);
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
  Status printed = testPrint(ctx, printerID);
  if (printed) {
    logger_->Info("test print", {{"printer_id", printerID}});
  } else {
    logger_->Warn("test print", {{"printer_id", printerID}, {"error", printed.error()}});
  }
  return printed;
}

Status Service::testPrint(const Context& ctx, uint64_t printerID) {
  const auto printer = printerConfig(printerID);
  if (!printer) return Err(std::string(msg::kPrinterNotConfigured));
  ASSIGN_OR_RETURN(const TestPrintLimit::Turn turn, testPrints_.Take(printerID));
  ASSIGN_OR_RETURN(const std::string page, encoder_->TestPage(printer->name, printer->paperWidthMM));
  return printers_->Print(ctx, printerID, page);
}

Service::Pairing Service::currentPairing() const {
  ReaderLock lock(mu_);
  return {credentials_, pairingGeneration_};
}

void Service::setCredentialsLocked(const model::Credentials& credentials) {
  credentials_ = credentials;
  ++pairingGeneration_;
  snapshot_.credentialsRefused = false;
  snapshot_.paired = credentials.agentID != 0;
  snapshot_.agentName = credentials.agentName;
  snapshot_.restaurantID = credentials.restaurantID;
}

}  // namespace calverin::engine
