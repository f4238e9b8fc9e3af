// The print engine: the agent's whole state in the service and its job pipeline.
//
// Service owns the credentials, the last configuration, the jobs in progress and the
// ServiceSnapshot the desktop program shows; which printers are ready is the printer
// manager's. Run drives the periodic work (configuration, probes, heartbeats, history,
// claims, acknowledgement retries) and the print workers (four, more while printers keep
// all of them busy); the local control server calls the operator's operations (Snapshot,
// Pair, Unpair, SetUSBMappings, ListUSBQueues, DetectPrinters, TestPrint) at any time.
//
// Crash safety: before each step of a job that would make repeating it harmful, the job's
// progress is written to the durable journal ("claimed", "printing",
// "printed_pending_ack"). At the next start recovery settles every entry from its state, so
// a job that may already be on paper is reported as uncertain and never printed twice, and
// a job that never reached the printer goes back to the cloud to be printed again.
//
// Thread-safety and locks: every public operation is safe to call concurrently. `mu_` is
// the engine's main lock and guards the fields below it, among them the journal mirror
// (journal_mirror.h), the claim back-off and the storage condition: plain values, so that a
// change, the recount it causes and the snapshot that shows it are one step. The parts
// above it (the pairing gate, the print lanes, the test-page limit, the start latch) are
// safe by themselves. It is held only to read or write those fields: never across a
// cloud, store, rendering or printer call. The one exception is publishing, which reads the printer
// manager's status list (Manager::Snapshot) under it; so the lock order is engine lock,
// then the manager's table lock, and the manager never calls back into the engine.
// Installing a configuration (Manager::Configure, in memory) happens under it too, so that
// the printers and the USB mappings the manager holds always come from one consistent
// reading of both.
//
// Pairing changes: Pair and Unpair run one at a time, through the pairing gate
// (pairing_gate.h, whose lock is never held with the engine's). While one runs no claim
// starts, and Unpair first waits for claims already in flight, so that every job a claim
// leased is counted before the check that refuses unpairing with jobs pending. Every cloud
// activity takes the pairing generation with the credentials it uses, and drops its result
// when the generation has moved on by the time it would store it: nothing fetched for the
// former pairing shows after an unpair or a new pairing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/latch.h"
#include "core/log.h"
#include "core/mutex.h"
#include "engine/backoff.h"
#include "engine/controller.h"
#include "engine/interfaces.h"
#include "engine/journal_mirror.h"
#include "engine/pairing_gate.h"
#include "engine/print_lanes.h"
#include "engine/storage_shortage.h"
#include "engine/test_print_limit.h"
#include "model/records.h"
#include "printer/manager.h"

namespace calverin::engine {

// The engine as the service host drives it: its run loop, and the operations the local
// control server calls.
class Engine : public Controller {
 public:
  // Runs until ctx ends; success when stopped.
  virtual Status Run(const Context& ctx) = 0;
  // Returns once Run has loaded the stored credentials and published the first job counts,
  // from when on a snapshot tells the truth (a paired agent never shows as unpaired); the
  // context's error when it ends first.
  virtual Status WaitStateKnown(const Context& ctx) = 0;
};

// How many jobs of one printer wait between claiming and the workers, and how many workers
// print at first (the pool grows while printers keep all of them busy, up to one per
// printer the configuration may hold).
inline constexpr size_t kLaneCapacity = 40;
inline constexpr int kWorkerCount = 4;
// A generous bound on the printers one agent serves: far above any restaurant, far below
// what would swell every snapshot past what the desktop program accepts.
inline constexpr size_t kMaxPrinters = 256;
// The pauses after failed claims in a row: 1, 2, 4, ... seconds, at most 30.
inline constexpr std::chrono::seconds kFirstClaimPause{1};
inline constexpr std::chrono::seconds kMaxClaimPause{30};

struct Options {
  // Time stamps, the loop's timers and the claim back-off; SystemClock() when null. Must
  // outlive the engine.
  Clock* clock = nullptr;
  // The device label for pairing and heartbeats; read from the system when unset.
  std::optional<std::string> hostname;
};

class Service final : public Engine {
 public:
  // Prefer New(). `logger` may be null (text records on standard error).
  Service(std::shared_ptr<Cloud> cloud, std::shared_ptr<Store> store,
          std::shared_ptr<printer::Manager> printers, std::shared_ptr<Encoder> encoder,
          std::shared_ptr<Logger> logger, Options options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Run must have returned.
  ~Service() override;

  // The engine's main loop: restores the credentials, settles the journal of the previous
  // run, starts the workers and runs every periodic activity until `ctx` ends, each kind on
  // a thread of its own so that a slow one (dead printers, a cloud that does not answer, a
  // full queue) delays only itself. Claimed jobs wait in one lane per printer
  // (print_lanes.h): a printer that stops taking data holds only its own jobs. Then it
  // closes the lanes, lets the workers process what is still queued with the ended
  // context (each job fails at its first cloud call) and returns success after the last
  // one. Runs once per engine; a second call fails.
  Status Run(const Context& ctx) override;
  Status WaitStateKnown(const Context& ctx) override;

  // --- Operations of the local control server -----------------------------------------
  // A copy of the current snapshot.
  model::ServiceSnapshot Snapshot() const override;
  // Pairs with a code from the back office; new credentials replace any old ones. The
  // credentials are returned for the caller's information only.
  Result<model::Credentials> Pair(const Context& ctx, std::string_view pairingCode) override;
  // Refused while any job is pending or uncertain.
  Status Unpair(const Context& ctx) override;
  // Saves the operator's queue assignments and hands them to the printer manager.
  Status SetUSBMappings(const std::vector<model::USBMapping>& mappings) override;
  // The local spooler queues, as the printer manager lists them.
  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) override;
  // Probes every printer now and returns the fresh snapshot.
  model::ServiceSnapshot DetectPrinters(const Context& ctx) override;
  // Prints the test page on a configured printer: no cloud call, no journal entry.
  Status TestPrint(const Context& ctx, uint64_t printerID) override;

 private:
  friend struct ServiceTestPeer;

  // The credentials with their pairing generation, read together.
  struct Pairing {
    model::Credentials credentials;
    uint64_t generation = 0;
  };

  // The operations themselves; the public ones log their outcome (engine_control.cpp).
  Result<model::Credentials> pair(const Context& ctx, std::string_view pairingCode);
  Status unpair(const Context& ctx);
  Status testPrint(const Context& ctx, uint64_t printerID);

  // Core and snapshot (engine.cpp).
  void publishLocked() REQUIRES(mu_);
  // Shows an operator's problem message in the snapshot, or takes it away.
  void publishError(std::string_view message);
  // Shows a failed cloud call made for `pairing` as `message`; when the cloud refused the
  // credentials, as the need to pair again instead, and the cloud's own job counts and
  // history, which it can no longer confirm, are dropped. Nothing for a pairing that has
  // ended since.
  void publishCloudFailure(const Pairing& pairing, const Error& err, std::string_view message);
  model::Credentials currentCredentials() const;
  Pairing currentPairing() const;
  void setCredentialsLocked(const model::Credentials& credentials) REQUIRES(mu_);
  std::optional<model::PrinterConfig> printerConfig(uint64_t printerID) const;
  void refreshHistory(const Context& ctx);

  // Run loop activities (engine_loop.cpp).
  void loadCredentials();
  void refreshConfig(const Context& ctx);
  // Installs printers and mappings in the printer manager; under the lock so that neither
  // input can be a stale copy of the other's.
  void configureLocked(const std::vector<model::PrinterConfig>& printers) REQUIRES(mu_);
  void probePrinters(const Context& ctx);
  void heartbeat(const Context& ctx);

  // Claiming and printing (engine_jobs.cpp).
  void claim(const Context& ctx);
  // One claim; true when it came back with as many jobs as it asked for, all queued.
  bool claimOnce(const Context& ctx);
  // Puts a claim's jobs into their lanes, waiting for room; false when ctx ended first (the
  // rest are dropped).
  bool queueClaimed(const Context& ctx, std::vector<model::PrintJob> jobs);
  void failUndecodable(const Context& ctx, const model::Credentials& credentials,
                       const model::UndecodableJob& bad);
  // Hands back with retry the jobs of a claim whose pairing ended while it was in flight.
  void returnStaleClaim(const Context& ctx, const model::Credentials& credentials,
                        const std::vector<model::PrintJob>& jobs);
  // What a worker does with each job it takes from the lanes.
  void work(const Context& ctx, const model::PrintJob& job);
  Status process(const Context& ctx, const model::PrintJob& job);
  // From the job's turn on its printer to the cloud's word on it: the rendered bytes written
  // between the "printing" and "printed_pending_ack" entries, then the report.
  Status printAndReport(const Context& ctx, const model::Credentials& credentials,
                        const model::PrintJob& job, const std::string& bytes);
  Error failBeforeWrite(const Context& ctx, const model::Credentials& credentials,
                        const model::PrintJob& job, Error err);
  // Reports a job that never reached the printer as failed with retry, and deletes its
  // entry once the cloud has accepted that; the report's outcome.
  Status reportRetry(const Context& ctx, const model::Credentials& credentials,
                     const model::PrintJob& job, std::string_view message);
  // A job handed out again whose journal entry says it may already be on paper.
  Status settleReissued(const Context& ctx, const model::Credentials& credentials,
                        const model::JournalEntry& entry);

  // Recovery (engine_recovery.cpp).
  Status recoverJournal(const Context& ctx);
  void retryPrintedAcknowledgements(const Context& ctx);
  // The cloud report an entry found in the journal calls for, as recovery sends it ("claimed":
  // failed with retry; "printing": failed without retry, uncertain; "printed_pending_ack":
  // printed); the entry is deleted once the cloud has accepted it. Any other state is an
  // error and sends nothing.
  Status reportFromJournal(const Context& ctx, const model::Credentials& credentials,
                           const model::JournalEntry& entry);

  // The journal and the job counts (engine_journal.cpp). Every journal change goes through
  // putJournal and deleteJournal, which keep journal_ and the counts in step with the disk.
  Status putJournal(const model::PrintJob& job, std::string_view state);
  Status deleteJournal(uint64_t jobID);
  // Recounts pending and uncertain jobs and publishes them; lists the journal first when
  // its content is not known. Returns the listing's error, after showing it.
  Status refreshJobCounts();
  // Reads the journal from disk into journal_ and recounts.
  Status loadJournal();
  // The store's journal listing; logs each entry the listing has just set aside as
  // unreadable.
  Result<std::vector<model::JournalEntry>> listJournal();
  void countJobsLocked() REQUIRES(mu_);
  // Shows storage that has run out, or that it works again (storage_shortage.h).
  void noteStoreWrite(const Status& written);

  const std::shared_ptr<Cloud> cloud_;
  const std::shared_ptr<Store> store_;
  const std::shared_ptr<printer::Manager> printers_;
  const std::shared_ptr<Encoder> encoder_;
  const std::shared_ptr<Logger> logger_;
  Clock& clock_;
  const std::string hostname_;
  TestPrintLimit testPrints_{clock_};
  PairingGate pairingGate_;
  // Claimed jobs waiting for the workers; safe for concurrent use by itself.
  PrintLanes jobs_{kLaneCapacity, kWorkerCount, static_cast<int>(kMaxPrinters)};
  std::atomic<bool> started_{false};
  // Set once by Run, when a snapshot tells the truth; WaitStateKnown waits for it.
  Latch stateKnown_;
  // Orders saves of the mapping file with their installation: held across the save, by
  // SetUSBMappings only, and taken before `mu_`.
  Mutex mappingsSaveMu_;

  mutable SharedMutex mu_;
  model::Credentials credentials_ GUARDED_BY(mu_);  // agentID 0 while not paired
  // Counts pairings: every cloud activity reads it with the credentials it uses.
  uint64_t pairingGeneration_ GUARDED_BY(mu_) = 0;
  model::AgentConfig config_ GUARDED_BY(mu_);  // empty until the first refresh, and after unpairing
  model::ServiceSnapshot snapshot_ GUARDED_BY(mu_);
  std::set<uint64_t> activeJobs_ GUARDED_BY(mu_);  // jobs a worker holds right now
  JournalMirror journal_ GUARDED_BY(mu_);
  JobCounts serverJobs_ GUARDED_BY(mu_);  // the last history's queued/claimed/printing and uncertain jobs
  Backoff claimBackoff_ GUARDED_BY(mu_){kFirstClaimPause, kMaxClaimPause};
  StorageShortage storage_ GUARDED_BY(mu_);
  // The USB mappings as last loaded or saved, and a count of saves: a configuration refresh
  // whose own reading predates a save installs these instead.
  std::vector<model::USBMapping> mappings_ GUARDED_BY(mu_);
  uint64_t mappingsVersion_ GUARDED_BY(mu_) = 0;
};

// A new, unpaired engine; Run loads the stored credentials.
std::unique_ptr<Service> New(std::shared_ptr<Cloud> cloud, std::shared_ptr<Store> store,
                             std::shared_ptr<printer::Manager> printers,
                             std::shared_ptr<Encoder> encoder,
                             std::shared_ptr<Logger> logger = nullptr, Options options = {});

}  // namespace calverin::engine
