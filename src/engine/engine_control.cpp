#include <mutex>

#include "calverin/build_settings.h"
#include "core/defer.h"
#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

constexpr auto kUnpairLimit = std::chrono::seconds(15);

}  // namespace

Result<model::Credentials> Service::Pair(const Context& ctx, std::string_view pairingCode) {
  // Pairing uses up the code: credentials the cloud issues but this PC cannot keep would
  // leave an agent in the cloud that nothing here can act for.
  RETURN_IF_ERROR(store_->CheckCredentialsWritable(),
                  "the credentials cannot be saved on this computer, so pairing was not attempted");
  RETURN_IF_ERROR(beginPairingChange(ctx, false));
  Defer end([this] { endPairingChange(); });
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
  clearError();
  return credentials;
}

Status Service::Unpair(const Context& ctx) {
  // A claim in flight may be leasing jobs right now: they must be counted below, or they
  // would reach the journal with no credentials to settle them.
  RETURN_IF_ERROR(beginPairingChange(ctx, true));
  Defer end([this] { endPairingChange(); });
  {
    // Leased jobs not yet queued. None can be added now; read before the recount, so that
    // a job that moves into the queue meanwhile is counted there.
    MutexLock lock(pairingMu_);
    if (leasedNotQueued_ > 0) return Err(std::string(msg::kUnpairRefused));
  }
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
  snapshot_.paired = credentials.agentID != 0;
  snapshot_.agentName = credentials.agentName;
  snapshot_.restaurantID = credentials.restaurantID;
}

Status Service::beginPairingChange(const Context& ctx, bool drainClaims) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(pairingMu_);
    pairingCv_.NotifyAll();
  });
  MutexLock lock(pairingMu_);
  while (pairingChanging_ && !ctx.Done()) pairingCv_.Wait(lock);
  if (pairingChanging_) return Err(*ctx.Err());
  pairingChanging_ = true;
  if (!drainClaims) return OkStatus();
  // A claim takes at most its own time limit; no new one starts meanwhile.
  while (claimsInFlight_ > 0 && !ctx.Done()) pairingCv_.Wait(lock);
  if (claimsInFlight_ == 0) return OkStatus();
  pairingChanging_ = false;
  pairingCv_.NotifyAll();
  return Err(*ctx.Err());
}

void Service::endPairingChange() {
  {
    MutexLock lock(pairingMu_);
    pairingChanging_ = false;
  }
  pairingCv_.NotifyAll();
}

bool Service::enterClaim() {
  MutexLock lock(pairingMu_);
  if (pairingChanging_) return false;
  ++claimsInFlight_;
  return true;
}

void Service::leaveClaim(int64_t leased) {
  {
    MutexLock lock(pairingMu_);
    --claimsInFlight_;
    leasedNotQueued_ += leased;
  }
  pairingCv_.NotifyAll();
}

void Service::releaseLeased(int64_t n) {
  MutexLock lock(pairingMu_);
  leasedNotQueued_ -= n;
}

}  // namespace calverin::engine
