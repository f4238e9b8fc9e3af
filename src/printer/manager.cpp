/*
 * Keeps the configured printers with their last known state, probes them in parallel and sends
 * print payloads through drivers made afresh for each probe or print. The tables share one
 * reader-writer lock, held just for lookups and updates and not during network or spooler work. A
 * separate mutex per printer keeps payloads to the same device apart. Probes and prints both
 * report through one recording step, which updates the state and logs changes; the query methods
 * read that state and leave out printers no longer configured.
 */
#include "printer/manager.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/strings.h"
#include "core/time.h"
#include "core/utf8.h"
#include "model/connection.h"
#include "printer/network.h"
#include "printer/spooler.h"

namespace calverin::printer {
namespace {

constexpr auto kProbeLimit = std::chrono::seconds(3);
// Probes in progress at once. Each waits on the network at most kProbeLimit, so a pass
// over up to this many printers takes one probe's time however many are switched off.
constexpr size_t kProbeConcurrency = 32;
constexpr size_t kStatusTextLimit = 300;

using strings::TrimSpace;

}  // namespace

const Error& ErrQueueNotMapped() {
  static const Error err = Error::Sentinel("Windows printer queue is not mapped");
  return err;
}

const Error& ErrUnsupportedConnection() {
  static const Error err = Error::Sentinel("printer connection type is not supported");
  return err;
}

namespace {

// Carries no data. Its type alone, found in an error's chain, says that nothing of the payload
// went out.
struct NothingSentMark final : ErrorDetail {};

}  // namespace

// Adds the mark without changing the visible message and keeps the original error as the cause. An
// error already marked is returned as it is, so callers at several levels may apply this freely.
Error NothingSent(Error err) {
  if (IsNothingSent(err)) return err;
  static const auto mark = std::make_shared<const NothingSentMark>();
  std::string message = err.Message();
  return Error::WithDetail(std::move(message), mark, std::move(err));
}

bool IsNothingSent(const Error& err) { return As<NothingSentMark>(err) != nullptr; }

std::string internal::safeError(const Error& err) {
  // Cut at a character boundary: half a character would reach the desktop program and
  // the cloud as a replacement mark.
  return std::string(utf8::Cut(TrimSpace(err.Message()), kStatusTextLimit));
}

Result<std::unique_ptr<Driver>> DefaultFactory::NewDriver(const model::PrinterConfig& config,
                                                          const std::string& queueName) {
  switch (model::TransportOf(config.connectionType)) {
    case model::Transport::kNetwork:
      return std::make_unique<NetworkDriver>(config.host, config.port);
    case model::Transport::kSpooler: {
      const std::string_view queue = TrimSpace(queueName);
      // Checked after trimming, so a mapping made of blanks counts as no mapping.
      if (queue.empty()) return Err(ErrQueueNotMapped());
      return NewSpoolerDriver(std::string(queue));
    }
    case model::Transport::kUnsupported:
      break;
  }
  // The message names the refused connection type, while the sentinel stays as the cause for
  // callers that test for it.
  return Err(Error::WithCause(
      fmt::format("{}: {}", ErrUnsupportedConnection().Message(), config.connectionType),
      ErrUnsupportedConnection()));
}

Result<std::vector<std::string>> DefaultFactory::ListUSBQueues(const Context& ctx) {
  return ListSpoolerQueues(ctx);
}

Manager::Manager(std::shared_ptr<Factory> factory, Clock& clock, std::shared_ptr<Logger> logger)
    : factory_(std::move(factory)), clock_(clock), logger_(std::move(logger)) {}

void Manager::Configure(const std::vector<model::PrinterConfig>& printers,
                        const std::vector<model::USBMapping>& mappings) {
  // The new tables are built before the lock is taken, to keep readers waiting as briefly as
  // possible. When an id occurs twice, the later entry wins.
  std::unordered_map<uint64_t, model::PrinterConfig> configs;
  for (const auto& p : printers) configs.insert_or_assign(p.id, p);
  std::unordered_map<uint64_t, std::string> mapping;
  for (const auto& m : mappings) mapping.insert_or_assign(m.printerID, m.queueName);

  WriterLock lock(mu_);
  configs_ = std::move(configs);
  for (const auto& [id, config] : configs_) {
    // Existing mutexes are kept, also for printers that drop out of the configuration. A print
    // still running holds the old one; a new mutex for the same id would let a second payload
    // start beside it.
    if (!locks_.contains(id)) locks_.emplace(id, std::make_shared<Mutex>());
    // A known printer keeps its state across a new configuration, so a reload does not make ready
    // printers unknown until the next probe.
    if (!status_.contains(id)) {
      State state;
      model::PrinterRuntime& rt = state.runtime;
      rt.printerID = config.id;
      rt.printerKey = config.printerNo;
      rt.name = config.name;
      rt.connectionType = config.connectionType;
      rt.status = std::string(model::kStatusUnknown);
      status_.emplace(id, std::move(state));
    }
  }
  mapping_ = std::move(mapping);
}

Manager::ProbeResult Manager::ProbeAll(const Context& ctx) {
  std::vector<model::PrinterConfig> configs;
  {
    ReaderLock lock(mu_);
    configs.reserve(configs_.size());
    for (const auto& [id, config] : configs_) configs.push_back(config);
  }
  std::sort(configs.begin(), configs.end(),
            [](const auto& a, const auto& b) { return a.id < b.id; });

  // One slot per printer, sized before the threads start. An index is claimed by exactly one
  // thread, so the slots need no lock.
  std::vector<Result<Condition>> outcomes(configs.size());
  std::atomic<size_t> next{0};
  auto probeRest = [&] {
    // The atomic counter hands out the next unprobed printer, so a thread that finishes early
    // takes more work and one slow printer holds up just its own thread.
    for (size_t i = next++; i < configs.size(); i = next++) {
      auto [probeCtx, cancel] = WithTimeout(ctx, kProbeLimit);
      auto transport = driver(configs[i]);
      if (transport) {
        outcomes[i] = (*transport)->Probe(probeCtx);
      } else {
        outcomes[i] = Err(std::move(transport).error());
      }
      cancel();
    }
  };
  {
    // The jthread destructors join at the end of this block, so the outcomes are complete before
    // they are read below.
    std::vector<std::jthread> helpers;
    const size_t wanted = std::min(configs.size(), kProbeConcurrency);
    // Starts at 1 because the calling thread probes too: 5 printers need 4 helpers, 40 printers
    // get 31.
    for (size_t i = 1; i < wanted; ++i) {
      try {
        helpers.emplace_back(probeRest);
      } catch (const std::system_error&) {
        break;  // no thread to spare: the others and this one share the rest
      }
    }
    probeRest();
  }

  ProbeResult result;
  for (size_t i = 0; i < configs.size(); ++i) {
    const auto& config = configs[i];
    auto& outcome = outcomes[i];
    if (!outcome) {
      // No Condition is passed for a failed probe, so the printer's last known answersStatus and
      // paper warning stay as they were.
      record(config, model::kStatusOffline, internal::safeError(outcome.error()), false);
    } else if (std::string blocked = outcome->blocked; !blocked.empty()) {
      record(config, model::kStatusError, std::move(blocked), false, false, std::move(*outcome));
    } else {
      // Copied out first, because the outcome is moved into the same call.
      std::string warning = outcome->warning;
      record(config, model::kStatusOnline, std::move(warning), true, false, std::move(*outcome));
      result.ready.push_back(config.id);
    }
  }
  result.printers = Snapshot();
  return result;
}

std::vector<uint64_t> Manager::Ready() const {
  std::vector<uint64_t> ready;
  {
    ReaderLock lock(mu_);
    for (const auto& [id, state] : status_) {
      if (state.ready && configs_.contains(id)) ready.push_back(id);
    }
  }
  std::sort(ready.begin(), ready.end());
  return ready;
}

// An error explains why: the recorded message if there is one, otherwise the bare status, such as
// the unknown one before the first probe.
Status Manager::Readiness(uint64_t printerID) const {
  ReaderLock lock(mu_);
  auto it = status_.find(printerID);
  if (it == status_.end() || !configs_.contains(printerID)) return Err("printer is not configured");
  if (it->second.ready) return OkStatus();
  const model::PrinterRuntime& rt = it->second.runtime;
  return Err(Wrap("printer is not ready",
                  Error(rt.errorMessage.empty() ? fmt::format("its status is {}", rt.status) : rt.errorMessage)));
}

// Sends one payload, waiting for an earlier one to the same printer. Failures before the write are
// marked NothingSent, so the caller can tell that the payload did not start to go out.
Status Manager::Print(const Context& ctx, uint64_t printerID, std::string_view payload,
                      const BeforeSend& beforeSend) {
  model::PrinterConfig config;
  std::shared_ptr<Mutex> output;
  {
    ReaderLock lock(mu_);
    auto c = configs_.find(printerID);
    auto l = locks_.find(printerID);
    if (c == configs_.end() || l == locks_.end()) return Err(NothingSent(Error("printer is not configured")));
    config = c->second;
    // The shared pointer keeps the mutex alive, and the table lock is released before waiting on
    // it. Waiting with the table lock held would block Configure and record for as long as another
    // print lasts.
    output = l->second;
  }

  MutexLock outputLock(*output);
  auto transport = driver(config);
  if (!transport) {
    record(config, model::kStatusError, internal::safeError(transport.error()), false);
    return Err(NothingSent(std::move(transport).error()));
  }
  // Under the output lock on purpose: what the caller records here must not become true
  // while another payload is still going out to this printer.
  if (beforeSend) {
    // A refusal by the caller says nothing about the printer, so no status is recorded.
    if (auto ready = beforeSend(); !ready) return Err(NothingSent(std::move(ready).error()));
  }
  // Read after the wait for the output lock, so it reflects the latest recorded probe. A printer
  // not known to answer status requests is not asked for status during the job.
  WriteOptions options;
  {
    ReaderLock lock(mu_);
    if (auto it = status_.find(printerID); it != status_.end()) options.askStatus = it->second.answersStatus;
  }
  // No NothingSent mark is added here: once the write has begun, part of the payload may have
  // reached the printer.
  if (auto written = (*transport)->Write(ctx, payload, options); !written) {
    record(config, model::kStatusError, internal::safeError(written.error()), false);
    return written;
  }
  record(config, model::kStatusOnline, "", true, true);
  return OkStatus();
}

std::vector<model::PrinterRuntime> Manager::Snapshot() const {
  std::vector<model::PrinterRuntime> out;
  {
    ReaderLock lock(mu_);
    out.reserve(configs_.size());
    for (const auto& [id, state] : status_) {
      if (configs_.contains(id)) out.push_back(state.runtime);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.printerID < b.printerID; });
  return out;
}

Result<std::vector<std::string>> Manager::ListUSBQueues(const Context& ctx) {
  return factory_->ListUSBQueues(ctx);
}

Result<std::unique_ptr<Driver>> Manager::driver(const model::PrinterConfig& config) {
  std::string queue;
  {
    ReaderLock lock(mu_);
    // Without a mapping the queue stays empty. DefaultFactory ignores that for network printers
    // and answers ErrQueueNotMapped for spooler ones.
    if (auto it = mapping_.find(config.id); it != mapping_.end()) queue = it->second;
  }
  return factory_->NewDriver(config, queue);
}

// Stores the outcome of a probe or a print and logs it if something changed. probed is passed
// after a probe that reached the printer; without it the status-answer fields keep their last
// values.
void Manager::record(const model::PrinterConfig& config, std::string_view status, std::string message,
                     bool ready, bool success, std::optional<Condition> probed) {
  // Read the clock before taking the table lock: a clock is outside code.
  std::string stamp;
  if (success) stamp = FormatTextTime(clock_.Now());
  bool changed = false;
  std::string problem;  // a status answer problem new since the last probe
  {
    WriterLock lock(mu_);
    State& state = status_[config.id];
    model::PrinterRuntime& rt = state.runtime;
    rt.printerID = config.id;
    rt.printerKey = config.printerNo;
    rt.name = config.name;
    rt.connectionType = config.connectionType;
    if (probed) {
      state.answersStatus = probed->answersStatus;
      state.warning = probed->warning;
      // Compared before the old value is replaced, so a lasting problem is logged once and not at
      // every probe. A problem that has gone away leaves this empty and logs nothing.
      if (probed->statusProblem != state.statusProblem) problem = probed->statusProblem;
      state.statusProblem = std::move(probed->statusProblem);
    }
    // A print that went through says nothing about the paper roll: the last probe's warning
    // stays until the next probe.
    if (status == model::kStatusOnline && message.empty()) message = state.warning;
    // Compared after the stored warning is filled in. With "printer paper is nearly out" on
    // record, a successful print yields the same status and text, so nothing is logged.
    changed = rt.status != status || rt.errorMessage != message;
    rt.status = std::string(status);
    rt.errorMessage = message;
    state.ready = ready;
    if (success) rt.lastSuccessAt = std::move(stamp);
  }
  // Logging happens after the table lock is released, so a slow logger does not hold up readers.
  if (!logger_) return;
  if (!problem.empty()) {
    logger_->Warn("printer status answer not understood", {{"printer_id", config.id}, {"error", problem}});
  }
  if (!changed) return;
  // Going online counts as plain information; online with a paper warning is logged as a warning
  // like the other states.
  if (status == model::kStatusOnline && message.empty()) {
    logger_->Info("printer status changed", {{"printer_id", config.id}, {"diagnostic", status}});
  } else {
    logger_->Warn("printer status changed", {{"printer_id", config.id}, {"diagnostic", status}, {"error", message}});
  }
}

}  // namespace calverin::printer
