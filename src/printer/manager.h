// The printer manager: the service's one owner of what it knows about its printers at run
// time — the configurations from the cloud, the operator's USB queue mappings, one output
// lock per printer and a runtime status per printer.
//
// It keeps no connections: every probe and every print asks the factory for a fresh
// transport (Driver), uses it once and drops it.
//
// Readiness: a printer is ready (jobs may be claimed for it) from a probe that reached it
// and found nothing stopping it until anything goes wrong with it: a failed print (a
// stalled or reset connection, a refused one, the printer's own status saying it is out of
// paper right before the job) takes it out at once, and only the next probe that finds it
// healthy, or a print that succeeds, brings it back. Status changes are logged.
//
// Thread-safety: all operations are safe to call concurrently. Lock order: a printer's
// output lock, then the table lock `mu_`; the table lock is never held during transport
// input or output. Callers may hold their own lock around Snapshot() (the engine does,
// engine lock before table lock); the manager never calls out while holding `mu_`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "core/mutex.h"
#include "model/records.h"
#include "printer/condition.h"

namespace calverin::printer {

// "Windows printer queue is not mapped": a USB printer without a usable queue mapping
// (also the spooler's answer for an empty queue name). Recognised by identity.
const Error& ErrQueueNotMapped();
// "printer connection type is not supported", wrapped as "<this>: <type>".
const Error& ErrUnsupportedConnection();

// A write failure that happened before any byte could leave for the printer (no transport,
// no connection): the job may be printed again. Every other write failure may have left
// part of the job on paper. The mark keeps the error's text and its causes.
Error NothingSent(Error err);
// Whether the error, through any wrapping, carries the mark.
bool IsNothingSent(const Error& err);

struct WriteOptions {
  // Ask the printer for its state on the job's own connection before the first byte, and
  // refuse (NothingSent, with the Condition's sentence) when it cannot print. For printers
  // whose last probe had status answers; transports without such a status ignore it.
  bool askStatus = false;
};

// One transport, used for a single operation.
class Driver {
 public:
  virtual ~Driver() = default;
  // Checks that the printer can be reached now, and what it says about itself. An error
  // means it cannot be reached (or its queue cannot take jobs now).
  virtual Result<Condition> Probe(const Context& ctx) = 0;
  // Delivers one complete print payload. A failure before any byte was sent is marked
  // with NothingSent.
  virtual Status Write(const Context& ctx, std::string_view payload, const WriteOptions& options) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // The transport for a printer; `queueName` is the mapped spooler queue ("" when none).
  virtual Result<std::unique_ptr<Driver>> NewDriver(const model::PrinterConfig& config,
                                                    const std::string& queueName) = 0;
  // The local spooler queues the operator can map USB printers to.
  virtual Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) = 0;
};

// The production factory: the network or the spooler transport as the connection type says
// (model::TransportOf); anything else unsupported.
class DefaultFactory final : public Factory {
 public:
  Result<std::unique_ptr<Driver>> NewDriver(const model::PrinterConfig& config,
                                            const std::string& queueName) override;
  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) override;
};

class Manager {
 public:
  // `clock` stamps last_success_at; it must outlive the manager. `logger` gets the status
  // changes (nothing is logged when it is null).
  explicit Manager(std::shared_ptr<Factory> factory, Clock& clock = SystemClock(),
                   std::shared_ptr<Logger> logger = nullptr);

  // Installs a new configuration and mapping set. Printers seen for the first time start in
  // status "unknown"; known printers keep their status until their next probe or print.
  void Configure(const std::vector<model::PrinterConfig>& printers,
                 const std::vector<model::USBMapping>& mappings);

  struct ProbeResult {
    std::vector<uint64_t> ready;                  // ids that answered, ascending
    std::vector<model::PrinterRuntime> printers;  // Snapshot() after the probes
  };
  // Probes every configured printer, each within 3 seconds and up to 32 at once, so that
  // printers that are switched off cost a pass one probe's time, not one each. A printer
  // that cannot be reached is "offline"; one that is reached but says it cannot print (out
  // of paper, cover open, an error) is "error"; both are not ready. A warning (paper nearly
  // out) shows as the message of an "online" printer.
  ProbeResult ProbeAll(const Context& ctx);

  // The configured printers that are ready now, ascending: their last probe found them
  // healthy and nothing has gone wrong with them since.
  std::vector<uint64_t> Ready() const;
  // Nothing when the printer is ready; otherwise "printer is not ready: <why>", with the
  // text its status shows.
  Status Readiness(uint64_t printerID) const;

  // Runs with the printer's output lock held, right before the payload goes out; an error
  // stops the print with that error (marked NothingSent) and nothing is sent.
  using BeforeSend = std::function<Status()>;

  // Writes one payload under the printer's output lock. "printer is not configured" for an
  // unknown id; otherwise the transport's error, unchanged. Failures before any byte was
  // sent (unknown printer, no transport, a refusing `beforeSend`, the printer's own status
  // saying it cannot print) carry the NothingSent mark. Any failure of the printer makes it
  // "error" and not ready; a success makes it "online" and ready.
  // `beforeSend`, when given, runs once the payload is next on its printer: the caller can
  // record that it is about to reach paper only when nothing else will go first.
  Status Print(const Context& ctx, uint64_t printerID, std::string_view payload,
               const BeforeSend& beforeSend = nullptr);

  // The configured printers' runtime states, ascending by printer id (a copy).
  std::vector<model::PrinterRuntime> Snapshot() const;

  // The factory's queue listing, unchanged.
  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx);

 private:
  // What the manager knows of one printer beyond its shown runtime status.
  struct State {
    model::PrinterRuntime runtime;
    bool ready = false;
    // Whether writes ask for the printer's state first: until a probe finds a printer
    // without (understood) status answers, it is asked.
    bool answersStatus = true;
    std::string warning;        // the last probe's warning, kept across successful prints
    std::string statusProblem;  // the last probe's, logged when it changes
  };
  Result<std::unique_ptr<Driver>> driver(const model::PrinterConfig& config);
  // Records an outcome: the status and its message, whether the printer is ready now,
  // whether it was a print that succeeded (stamps last_success_at), and what a probe
  // learnt (probes only: the warning and whether the printer answers status). Logs the
  // changes.
  void record(const model::PrinterConfig& config, std::string_view status, std::string message,
              bool ready, bool success = false, std::optional<Condition> probed = std::nullopt);

  const std::shared_ptr<Factory> factory_;
  Clock& clock_;
  const std::shared_ptr<Logger> logger_;
  mutable SharedMutex mu_;
  std::unordered_map<uint64_t, model::PrinterConfig> configs_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, std::string> mapping_ GUARDED_BY(mu_);
  // Output locks live as long as the manager: created on first sight, never removed.
  std::unordered_map<uint64_t, std::shared_ptr<Mutex>> locks_ GUARDED_BY(mu_);
  std::unordered_map<uint64_t, State> status_ GUARDED_BY(mu_);
};

namespace internal {

// The text kept in a runtime status: trimmed of surrounding white space, cut to 300 bytes.
std::string safeError(const Error& err);

}  // namespace internal

}  // namespace calverin::printer
