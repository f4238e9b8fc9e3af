#include <mutex>
#include <thread>

#include "calverin/build_settings.h"
#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

using std::chrono::seconds;

constexpr auto kConfigLimit = seconds(20);
constexpr auto kHeartbeatLimit = seconds(15);

constexpr auto kClaimPeriod = seconds(2);
constexpr auto kAckRetryPeriod = seconds(5);
constexpr auto kProbePeriod = seconds(10);
constexpr auto kHeartbeatPeriod = seconds(20);
constexpr auto kConfigPeriod = seconds(60);

}  // namespace

Status Service::WaitStateKnown(const Context& ctx) {
  auto wake = ctx.OnDone([this] {
    MutexLock lock(stateMu_);
    stateKnownCv_.NotifyAll();
  });
  MutexLock lock(stateMu_);
  while (!stateKnown_ && !ctx.Done()) stateKnownCv_.Wait(lock);
  if (stateKnown_) return OkStatus();
  return Err(*ctx.Err());
}

Status Service::Run(const Context& ctx) {
  if (started_.exchange(true)) return Err("print engine is already running");

  loadCredentials();
  (void)refreshJobCounts();
  // The local control channel opens now: before this a snapshot would say "not paired" for
  // a paired agent, and an operator who saw the pairing page might pair it again. Recovery
  // may wait on the cloud, so it comes after; its outcome is published as it happens.
  {
    MutexLock lock(stateMu_);
    stateKnown_ = true;
  }
  stateKnownCv_.NotifyAll();

  if (auto recovered = recoverJournal(ctx); !recovered) {
    logger_->Error("recover durable print journal", {{"error", recovered.error()}});
    publishError(msg::kRecoveryFailed);
  }
  (void)refreshJobCounts();

  // The workers are the queue's only readers; they end once it is closed and empty.
  std::vector<std::jthread> workers;
  workers.reserve(kWorkerCount);
  for (int i = 0; i < kWorkerCount; ++i) {
    workers.emplace_back([this, ctx] { worker(ctx); });
  }

  auto wake = std::make_shared<Notifier>();
  auto claimTicker = clock_.NewTicker(kClaimPeriod, wake);
  auto ackTicker = clock_.NewTicker(kAckRetryPeriod, wake);
  auto probeTicker = clock_.NewTicker(kProbePeriod, wake);
  auto heartbeatTicker = clock_.NewTicker(kHeartbeatPeriod, wake);
  auto configTicker = clock_.NewTicker(kConfigPeriod, wake);
  auto stopped = ctx.OnDone([wake] { wake->Notify(); });

  refreshConfig(ctx);
  probePrinters(ctx);

  for (bool beat = true; !ctx.Done();) {
    if (beat) {
      heartbeat(ctx);
      refreshHistory(ctx);
      beat = false;
    }
    // Each pass handles one event, then looks at every source again; a slow activity
    // delays the others, and ticks that fell due meanwhile wait as one.
    if (ctx.Done()) break;
    if (configTicker->TryTake()) {
      refreshConfig(ctx);
    } else if (heartbeatTicker->TryTake()) {
      beat = true;
    } else if (probeTicker->TryTake()) {
      probePrinters(ctx);
    } else if (claimTicker->TryTake()) {
      claim(ctx);
    } else if (ackTicker->TryTake()) {
      retryPrintedAcknowledgements(ctx);
    } else {
      wake->Wait();
    }
  }

  // Jobs still queued are not dropped: each worker takes them with the ended context, so
  // every one fails at its first cloud call and keeps its journal entry for the next start.
  jobs_.Close();
  for (auto& w : workers) w.join();
  for (auto* ticker : {claimTicker.get(), ackTicker.get(), probeTicker.get(),
                       heartbeatTicker.get(), configTicker.get()}) {
    ticker->Stop();
  }
  return OkStatus();
}

void Service::loadCredentials() {
  auto loaded = store_->LoadCredentials();
  if (!loaded) {
    if (Is(loaded.error(), model::ErrNotConfigured())) return;
    logger_->Error("load agent credentials", {{"error", loaded.error()}});
    publishError(msg::kCredentialsUnreadable);
    return;
  }
  if (loaded->agentID == 0) return;
  WriterLock lock(mu_);
  credentials_ = *loaded;
  snapshot_.paired = true;
  snapshot_.agentName = credentials_.agentName;
  snapshot_.restaurantID = credentials_.restaurantID;
  publishLocked();
}

void Service::refreshConfig(const Context& ctx) {
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID == 0) return;

  auto limited = WithTimeout(ctx, kConfigLimit);
  auto config = cloud_->Config(limited.ctx, credentials);
  limited.cancel();
  if (!config) {
    logger_->Warn("refresh printer configuration", {{"error", config.error()}});
    publishError(msg::kConfigFailed);
    return;
  }
  auto mappings = store_->LoadMappings();
  if (!mappings) {
    logger_->Error("load usb printer mappings", {{"error", mappings.error()}});
    publishError(msg::kMappingsUnreadable);
    return;
  }
  printers_->Configure(config->printers, *mappings);

  WriterLock lock(mu_);
  config_ = std::move(*config);
  snapshot_.cloudOnline = true;
  snapshot_.lastError.clear();
  publishLocked();
}

void Service::probePrinters(const Context& ctx) {
  auto probed = printers_->ProbeAll(ctx);
  WriterLock lock(mu_);
  ready_ = std::move(probed.ready);
  snapshot_.printers = std::move(probed.printers);
  publishLocked();
}

void Service::heartbeat(const Context& ctx) {
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID == 0) return;

  std::vector<model::PrinterHeartbeat> printers;
  for (const auto& runtime : printers_->Snapshot()) printers.push_back(model::HeartbeatOf(runtime));

  auto limited = WithTimeout(ctx, kHeartbeatLimit);
  auto sent = cloud_->Heartbeat(limited.ctx, credentials, build::kVersion, hostname_, printers);
  limited.cancel();
  if (!sent) logger_->Warn("send heartbeat", {{"error", sent.error()}});

  WriterLock lock(mu_);
  if (sent) {
    snapshot_.cloudOnline = true;
    snapshot_.lastHeartbeatAt = FormatTextTime(clock_.Now());
    snapshot_.lastError.clear();
  } else {
    snapshot_.cloudOnline = false;
    snapshot_.lastError = std::string(msg::kCloudUnavailable);
  }
  publishLocked();
}

}  // namespace calverin::engine
