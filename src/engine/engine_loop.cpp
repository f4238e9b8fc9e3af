#include <iterator>
#include <mutex>
#include <thread>

#include <fmt/format.h>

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

// One periodic activity of the run loop, on a thread of its own: its timer, and the
// wake-up that the timer and the end of the run share.
struct Activity {
  Activity(std::chrono::seconds period, bool now, std::function<void()> run)
      : period(period), now(now), run(std::move(run)) {}
  std::chrono::seconds period;
  bool now;  // first run at once, not at the first tick
  std::function<void()> run;
  std::shared_ptr<Notifier> wake = std::make_shared<Notifier>();
  std::unique_ptr<Ticker> ticker;
  DoneRegistration stopped;
};

// Runs `activity` on every tick of `ticker` until ctx ends (at once first, when `now`), on
// the calling thread; ticks that fall due during a run wait as one.
void RunPeriodic(const Context& ctx, Ticker& ticker, Notifier& wake, bool now,
                 const std::function<void()>& activity) {
  while (!ctx.Done()) {
    if (now || ticker.TryTake()) {
      now = false;
      activity();
    } else {
      wake.Wait();
    }
  }
}

}  // namespace

Status Service::WaitStateKnown(const Context& ctx) { return stateKnown_.Wait(ctx); }

Status Service::Run(const Context& ctx) {
  if (started_.exchange(true)) return Err("print engine is already running");

  loadCredentials();
  (void)refreshJobCounts();
  // The local control channel opens now: before this a snapshot would say "not paired" for
  // a paired agent, and an operator who saw the pairing page might pair it again. Recovery
  // may wait on the cloud, so it comes after; its outcome is published as it happens.
  stateKnown_.Set();

  if (auto recovered = recoverJournal(ctx); !recovered) {
    logger_->Error("recover durable print journal", {{"error", recovered.error()}});
    publishError(msg::kRecoveryFailed);
  }
  (void)refreshJobCounts();

  // The workers are the lanes' only readers; they end once the lanes are closed and empty.
  jobs_.Start([this, ctx](const model::PrintJob& job) { work(ctx, job); });

  // Each periodic activity runs on a thread of its own, so none can hold another: a probe
  // pass waiting on dead printers, a cloud that never answers a heartbeat, or a claim
  // waiting for room in the full queue delays only its own kind. The timers all start now,
  // at fixed periods from here.
  Activity activities[] = {
      {kClaimPeriod, false, [&] { claim(ctx); }},
      {kAckRetryPeriod, false, [&] { retryPrintedAcknowledgements(ctx); }},
      {kProbePeriod, false, [&] { probePrinters(ctx); }},
      {kHeartbeatPeriod, true, [&] {
         heartbeat(ctx);
         refreshHistory(ctx);
       }},
      {kConfigPeriod, false, [&] { refreshConfig(ctx); }},
  };
  for (auto& a : activities) {
    a.ticker = clock_.NewTicker(a.period, a.wake);
    a.stopped = ctx.OnDone([wake = a.wake] { wake->Notify(); });
  }

  // What the rest builds on: the printers and which of them answer.
  refreshConfig(ctx);
  probePrinters(ctx);

  {
    std::vector<std::jthread> running;
    running.reserve(std::size(activities));
    for (auto& a : activities) {
      running.emplace_back([&ctx, &a] { RunPeriodic(ctx, *a.ticker, *a.wake, a.now, a.run); });
    }
  }  // joined once the context has ended and each has finished its run

  // Jobs still queued are not dropped: each worker takes them with the ended context, so
  // every one fails at its first cloud call and keeps its journal entry for the next start.
  jobs_.Close();
  jobs_.Wait();
  for (auto& a : activities) a.ticker->Stop();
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
  setCredentialsLocked(*loaded);
  publishLocked();
}

void Service::refreshConfig(const Context& ctx) {
  const Pairing pairing = currentPairing();
  if (pairing.credentials.agentID == 0) return;

  auto limited = WithTimeout(ctx, kConfigLimit);
  auto config = cloud_->Config(limited.ctx, pairing.credentials);
  limited.cancel();
  if (!config) {
    logger_->Warn("refresh printer configuration", {{"error", config.error()}});
    publishCloudFailure(pairing, config.error(), msg::kConfigFailed);
    return;
  }
  if (config->printers.size() > kMaxPrinters) {
    logger_->Warn("printer configuration over the limit",
                  {{"diagnostic", fmt::format("kept the first {} of {} printers, dropped {}", kMaxPrinters,
                                              config->printers.size(), config->printers.size() - kMaxPrinters)}});
    config->printers.resize(kMaxPrinters);
  }
  uint64_t mappingsVersion = 0;
  {
    ReaderLock lock(mu_);
    mappingsVersion = mappingsVersion_;
  }
  auto mappings = store_->LoadMappings();
  if (!mappings) {
    logger_->Error("load usb printer mappings", {{"error", mappings.error()}});
    publishError(msg::kMappingsUnreadable);
    return;
  }

  WriterLock lock(mu_);
  // Fetched for a pairing that has ended since: the former printers must not come back.
  if (pairing.generation != pairingGeneration_) return;
  // Mappings saved while this refresh read the file are newer than its reading.
  if (mappingsVersion == mappingsVersion_) mappings_ = std::move(*mappings);
  config_ = std::move(*config);
  configureLocked(config_.printers);
  snapshot_.cloudOnline = true;
  snapshot_.credentialsRefused = false;
  snapshot_.lastError.clear();
  publishLocked();
}

void Service::configureLocked(const std::vector<model::PrinterConfig>& printers) {
  // In memory only; the lock order engine, then manager holds.
  printers_->Configure(printers, mappings_);
}

void Service::probePrinters(const Context& ctx) {
  // Which printers are ready stays with the printer manager, which also takes a printer
  // out the moment a print to it fails.
  auto probed = printers_->ProbeAll(ctx);
  WriterLock lock(mu_);
  snapshot_.printers = std::move(probed.printers);
  publishLocked();
}

void Service::heartbeat(const Context& ctx) {
  const Pairing pairing = currentPairing();
  if (pairing.credentials.agentID == 0) return;

  std::vector<model::PrinterHeartbeat> printers;
  for (const auto& runtime : printers_->Snapshot()) printers.push_back(model::HeartbeatOf(runtime));

  auto limited = WithTimeout(ctx, kHeartbeatLimit);
  auto sent = cloud_->Heartbeat(limited.ctx, pairing.credentials, build::kVersion, hostname_, printers);
  limited.cancel();
  if (!sent) logger_->Warn("send heartbeat", {{"error", sent.error()}});

  if (!sent) {
    {
      WriterLock lock(mu_);
      if (pairing.generation == pairingGeneration_) snapshot_.cloudOnline = false;
    }
    publishCloudFailure(pairing, sent.error(), msg::kCloudUnavailable);
    return;
  }
  WriterLock lock(mu_);
  // The cloud state of a former pairing says nothing about the current one.
  if (pairing.generation != pairingGeneration_) return;
  snapshot_.cloudOnline = true;
  snapshot_.credentialsRefused = false;
  snapshot_.lastHeartbeatAt = FormatTextTime(clock_.Now());
  snapshot_.lastError.clear();
  publishLocked();
}

}  // namespace calverin::engine
