/*
 * Keeps the configured printers and their last known status, and probes or prints through a driver
 * created for each operation. Configure fills the tables that the other operations read, so
 * printing to an id it has not been given fails. The table lock mu_ is held just to copy or update
 * entries, never during printer traffic; a separate mutex per printer keeps two prints to the same
 * device from mixing. Probe and print outcomes both end in setStatus, and Snapshot reads them
 * back.
 */
#include "printer/manager.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/strings.h"
#include "core/time.h"
#include "core/utf8.h"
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

// Carries no data: its presence in an error is the whole message.
struct NothingSentMark final : ErrorDetail {};

}  // namespace

Error NothingSent(Error err) {
  // Marking twice changes nothing, so layers can wrap without checking. The message is copied
  // first because err is moved away in the call that uses it.
  if (IsNothingSent(err)) return err;
  static const auto mark = std::make_shared<const NothingSentMark>();
  std::string message = err.Message();
  return Error::WithDetail(std::move(message), mark, std::move(err));
}

bool IsNothingSent(const Error& err) { return As<NothingSentMark>(err) != nullptr; }

std::string safeError(const Error& err) {
  // Cut at a character boundary: half a character would reach the desktop program and
  // the cloud as a replacement mark.
  return std::string(utf8::Cut(TrimSpace(err.Message()), kStatusTextLimit));
}

Result<std::unique_ptr<Driver>> DefaultFactory::NewDriver(const model::PrinterConfig& config,
                                                          const std::string& queueName) {
  const std::string type = strings::ToLower(config.connectionType);
  if (type == "tcp" || type == "wifi" || type == "network" || type == "ethernet") {
    return std::make_unique<NetworkDriver>(config.host, config.port);
  }
  if (type == "usb" || type == "windows" || type == "windows_usb") {
    // The queue name matters to these types alone. One made of blanks counts as missing, like an
    // empty one.
    const std::string_view queue = TrimSpace(queueName);
    if (queue.empty()) return Err(ErrQueueNotMapped());
    return NewSpoolerDriver(std::string(queue));
  }
  return Err(Error::WithCause(
      fmt::format("{}: {}", ErrUnsupportedConnection().Message(), config.connectionType),
      ErrUnsupportedConnection()));
}

Result<std::vector<std::string>> DefaultFactory::ListUSBQueues(const Context& ctx) {
  return ListSpoolerQueues(ctx);
}

Manager::Manager(std::shared_ptr<Factory> factory, Clock& clock)
    : factory_(std::move(factory)), clock_(clock) {}

void Manager::Configure(const std::vector<model::PrinterConfig>& printers,
                        const std::vector<model::USBMapping>& mappings) {
  std::unordered_map<uint64_t, model::PrinterConfig> configs;
  // When an id occurs twice the later entry wins. Both maps are built before the lock is taken, so
  // readers wait only for the swap.
  for (const auto& p : printers) configs.insert_or_assign(p.id, p);
  std::unordered_map<uint64_t, std::string> mapping;
  for (const auto& m : mappings) mapping.insert_or_assign(m.printerID, m.queueName);

  WriterLock lock(mu_);
  configs_ = std::move(configs);
  for (const auto& [id, config] : configs_) {
    // Locks and statuses of dropped printers stay. If an id comes back while an old print is still
    // running, the new print waits on the same mutex.
    if (!locks_.contains(id)) locks_.emplace(id, std::make_shared<Mutex>());
    if (!status_.contains(id)) {
      model::PrinterRuntime rt;
      rt.printerID = config.id;
      rt.printerKey = config.printerNo;
      rt.name = config.name;
      rt.connectionType = config.connectionType;
      rt.status = std::string(model::kStatusUnknown);
      status_.emplace(id, std::move(rt));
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

  std::vector<Status> outcomes(configs.size());
  std::atomic<size_t> next{0};
  auto probeRest = [&] {
    // Each index is handed out once by the atomic counter, so every thread writes to its own slots
    // of outcomes and needs no lock. With 40 printers, 32 threads take one each and whichever
    // finishes first picks up the remaining 8.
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
    std::vector<std::jthread> helpers;
    const size_t wanted = std::min(configs.size(), kProbeConcurrency);
    // Starts at 1 because the calling thread is a worker too. The closing brace of this block
    // joins the helpers, so the outcomes are complete before they are read below.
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
    const Status& outcome = outcomes[i];
    if (!outcome) {
      setStatus(config, model::kStatusOffline, safeError(outcome.error()), false);
    } else {
      setStatus(config, model::kStatusOnline, "", false);
      result.ready.push_back(config.id);
    }
  }
  result.printers = Snapshot();
  return result;
}

Status Manager::Print(const Context& ctx, uint64_t printerID, std::string_view payload,
                      const BeforeSend& beforeSend) {
  model::PrinterConfig config;
  std::shared_ptr<Mutex> output;
  {
    // The configuration and the mutex pointer are copied so that mu_ is free again before the wait
    // for the printer, which can be long. The shared pointer keeps the mutex alive meanwhile.
    ReaderLock lock(mu_);
    auto c = configs_.find(printerID);
    auto l = locks_.find(printerID);
    if (c == configs_.end() || l == locks_.end()) return Err(NothingSent(Error("printer is not configured")));
    config = c->second;
    output = l->second;
  }

  MutexLock outputLock(*output);
  // Created before beforeSend runs, so a printer without a usable driver fails before the caller
  // has recorded anything.
  auto transport = driver(config);
  if (!transport) {
    setStatus(config, model::kStatusError, safeError(transport.error()), false);
    return Err(NothingSent(std::move(transport).error()));
  }
  // Under the output lock on purpose: what the caller records here must not become true
  // while another payload is still going out to this printer.
  if (beforeSend) {
    if (auto ready = beforeSend(); !ready) return Err(NothingSent(std::move(ready).error()));
  }
  // This error is returned without the nothing-sent mark, since part of the payload may already
  // have reached the printer.
  if (auto written = (*transport)->Write(ctx, payload); !written) {
    setStatus(config, model::kStatusError, safeError(written.error()), false);
    return written;
  }
  setStatus(config, model::kStatusOnline, "", true);
  return OkStatus();
}

std::vector<model::PrinterRuntime> Manager::Snapshot() const {
  std::vector<model::PrinterRuntime> out;
  {
    ReaderLock lock(mu_);
    out.reserve(configs_.size());
    for (const auto& [id, rt] : status_) {
      // status_ can hold printers that are no longer configured, so those are left out.
      if (configs_.contains(id)) out.push_back(rt);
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
    // An unmapped printer passes on an empty name, which the default factory rejects for USB types
    // and ignores for network ones.
    if (auto it = mapping_.find(config.id); it != mapping_.end()) queue = it->second;
  }
  return factory_->NewDriver(config, queue);
}

void Manager::setStatus(const model::PrinterConfig& config, std::string_view status,
                        std::string message, bool success) {
  // Read the clock before taking the table lock: a clock is outside code.
  std::string stamp;
  if (success) stamp = FormatTextTime(clock_.Now());
  WriterLock lock(mu_);
  // Creates the entry if the id has none. A probe passes success as false, so lastSuccessAt keeps
  // the time of the last completed print even when the printer is online.
  model::PrinterRuntime& rt = status_[config.id];
  rt.printerID = config.id;
  rt.printerKey = config.printerNo;
  rt.name = config.name;
  rt.connectionType = config.connectionType;
  rt.status = std::string(status);
  rt.errorMessage = std::move(message);
  if (success) rt.lastSuccessAt = std::move(stamp);
}

}  // namespace calverin::printer
