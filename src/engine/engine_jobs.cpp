#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

using std::chrono::seconds;

constexpr auto kClaimLimit = seconds(15);
constexpr int64_t kDefaultClaimCount = 5;

}  // namespace

void Service::claim(const Context& ctx) {
  // A claim that comes back full means a backlog waits in the cloud: claim again at once
  // instead of a tick later, while a printer's lane has room. The cloud sees claims closer
  // together only while the backlog lasts; a short claim, a failure (whose back-off stands)
  // or lanes without room end the round.
  while (claimOnce(ctx) && !ctx.Done()) {
  }
}

bool Service::claimOnce(const Context& ctx) {
  // No claim starts while pairing changes; Unpair waits for this one to come back.
  std::optional<PairingGate::Claim> inFlight = pairingGate_.EnterClaim();
  if (!inFlight) return false;
  const Pairing pairing = currentPairing();
  const model::Credentials& credentials = pairing.credentials;
  int64_t limit = 0;
  bool paused = false;
  {
    ReaderLock lock(mu_);
    limit = config_.retryPolicy.defaultClaimLimit;
    const auto now = clock_.Steady();
    // Jobs claimed while the journal cannot be written would only go back to the cloud.
    paused = claimBackoff_.Pausing(now) || storage_.Pausing(now);
  }
  if (limit <= 0) limit = kDefaultClaimCount;
  // Printers that are ready and whose lanes can take a whole claim: the cloud hands out
  // the oldest jobs of the named printers first, so a printer with a backlog waiting (its
  // lane full because it prints slowly, or because it stopped taking data) is left out
  // rather than have its jobs keep the others' from being claimed.
  const size_t whole = std::min(static_cast<size_t>(limit), kLaneCapacity);
  std::vector<uint64_t> ready = printers_->Ready();
  std::erase_if(ready, [&](uint64_t id) { return jobs_.Room(id) < whole; });
  if (credentials.agentID == 0 || ready.empty() || paused) return false;

  auto limited = WithTimeout(ctx, kClaimLimit);
  auto claimed = cloud_->Claim(limited.ctx, credentials, ready, limit);
  limited.cancel();
  if (!claimed) {
    {
      WriterLock lock(mu_);
      claimBackoff_.Fail(clock_.Steady());
    }
    logger_->Warn("claim print jobs", {{"error", claimed.error()}});
    publishCloudFailure(pairing, claimed.error(), msg::kClaimFailed);
    return false;
  }
  bool stale = false;
  {
    WriterLock lock(mu_);
    stale = pairing.generation != pairingGeneration_;
    if (!stale) claimBackoff_.Reset();
  }
  inFlight->Leave(stale ? 0 : static_cast<int64_t>(claimed->items.size()));
  if (stale) {
    returnStaleClaim(ctx, credentials, claimed->items);
    return false;
  }
  // Jobs set aside as undecodable count: the cloud handed out as many as were asked for.
  const bool full = static_cast<int64_t>(claimed->items.size() + claimed->undecodable.size()) >= limit;
  for (const auto& bad : claimed->undecodable) failUndecodable(ctx, credentials, bad);
  return queueClaimed(ctx, std::move(claimed->items)) && full;
}

bool Service::queueClaimed(const Context& ctx, std::vector<model::PrintJob> jobs) {
  auto leased = static_cast<int64_t>(jobs.size());
  for (auto& job : jobs) {
    // A full lane holds the claim here until a worker makes room (a claim larger than a
    // lane, or a cloud that hands out more than asked for). Jobs left over when the run
    // ends are dropped unreported: their leases run out and the cloud hands them out
    // again, and none of them has a journal entry yet.
    const uint64_t id = job.id;
    const uint64_t printerID = job.printerID;
    auto pushed = jobs_.Push(ctx, std::move(job));
    pairingGate_.ReleaseLeased(pushed ? 1 : leased);
    if (!pushed) return false;
    --leased;
    if (*pushed == PrintLanes::Pushed::kDuplicate) {
      // Handed out again while it still waits or prints here (its lease ran out): the copy
      // already in its lane settles it; a second run could print it twice.
      logger_->Error("process print job", {{"job_id", id},
                                           {"printer_id", printerID},
                                           {"error", Error("print job is already in progress")}});
      continue;
    }
    (void)refreshJobCounts();
  }
  return true;
}

// The pairing these jobs were leased for ended while the claim was in flight: the agent
// now printing here is another one, or none. Nothing of them reached a printer, so they go
// back to the cloud for printing again, reported with the credentials they were leased
// with; a refused report leaves them to their lease's end.
void Service::returnStaleClaim(const Context& ctx, const model::Credentials& credentials,
                               const std::vector<model::PrintJob>& jobs) {
  for (const auto& job : jobs) {
    auto limited = WithTimeout(ctx, kClaimLimit);
    if (auto reported = cloud_->Fail(limited.ctx, credentials, job.id, true, msg::kPairingChanged); !reported) {
      logger_->Warn("return print job of a former pairing", {{"job_id", job.id}, {"error", reported.error()}});
    }
    limited.cancel();
  }
}

// A job whose record could not be decoded cannot be printed, now or later, and nothing of
// it reached the printer: it fails on its own, with retry as for a document that does not
// render, and the cloud decides whether to hand it out again. It never had a journal entry.
void Service::failUndecodable(const Context& ctx, const model::Credentials& credentials,
                              const model::UndecodableJob& bad) {
  logger_->Error("process print job",
                 {{"job_id", bad.id}, {"printer_id", bad.printerID}, {"error", Error(bad.error)}});
  // Without an id there is nothing to report; its lease runs out.
  if (bad.id == 0) return;
  auto limited = WithTimeout(ctx, kClaimLimit);
  if (auto reported = cloud_->Fail(limited.ctx, credentials, bad.id, true, bad.error); !reported) {
    logger_->Warn("report undecodable print job", {{"job_id", bad.id}, {"error", reported.error()}});
  }
  limited.cancel();
}

void Service::work(const Context& ctx, const model::PrintJob& job) {
  bool duplicate = false;
  {
    WriterLock lock(mu_);
    duplicate = !activeJobs_.insert(job.id).second;
  }
  if (duplicate) {
    // The cloud handed out a job that another worker is printing right now (its lease
    // ran out meanwhile). That worker settles it; a second run would overwrite its
    // journal state and could print it twice.
    logger_->Error("process print job", {{"job_id", job.id},
                                         {"printer_id", job.printerID},
                                         {"error", Error("print job is already in progress")}});
    return;
  }
  (void)refreshJobCounts();
  if (auto done = process(ctx, job); !done) {
    logger_->Error("process print job",
                   {{"job_id", job.id}, {"printer_id", job.printerID}, {"error", done.error()}});
  }
  {
    WriterLock lock(mu_);
    activeJobs_.erase(job.id);
  }
  (void)refreshJobCounts();
}

// Each journal write comes before the step that would make repeating the job harmful, so
// that an interruption anywhere leaves a state recovery can act on (see engine.h). The
// cloud calls use the worker's context; the cloud client bounds each request.
Status Service::process(const Context& ctx, const model::PrintJob& job) {
  const model::Credentials credentials = currentCredentials();

  // The cloud can hand out again a job whose lease ran out while its acknowledgement or
  // failure report was still outstanding here; the job's own entry says how far it came.
  // Without the entry nothing is known, and nothing is printed.
  ASSIGN_OR_RETURN(const auto earlier, store_->ReadJournal(job.id));
  if (earlier && earlier->state != model::kJournalClaimed) {
    return settleReissued(ctx, credentials, *earlier);
  }

  const auto printer = printerConfig(job.printerID);
  if (!printer) {
    return Err(failBeforeWrite(ctx, credentials, job, Error(std::string(msg::kPrinterConfigUnavailable))));
  }
  // The printer went out of service after this job was claimed (a write to it failed, or
  // its status says it is out of paper): the job goes back to the cloud at once, nothing
  // rendered or sent, and is claimed again once a probe finds the printer healthy.
  if (auto ready = printers_->Readiness(job.printerID); !ready) {
    return Err(failBeforeWrite(ctx, credentials, job, std::move(ready).error()));
  }
  if (auto written = putJournal(job, model::kJournalClaimed); !written) {
    return Err(failBeforeWrite(ctx, credentials, job, std::move(written).error()));
  }
  auto encoded = encoder_->Encode(ctx, job.payloadJSON, printer->paperWidthMM);
  if (!encoded) return Err(failBeforeWrite(ctx, credentials, job, std::move(encoded).error()));
  if (encoded->missingGlyphs > 0) {
    // The kitchen may not be able to read the ticket: worth knowing which font to install.
    logger_->Warn("print job has characters without a glyph",
                  {{"job_id", job.id}, {"printer_id", job.printerID},
                   {"diagnostic", fmt::format("{} characters print as boxes: no installed font has them",
                                              encoded->missingGlyphs)}});
  }

  if (auto renewed = cloud_->Renew(ctx, credentials, job.id); !renewed) {
    // When the run is ending, a report would fail the same way; the "claimed" entry tells
    // the next start to hand the job back.
    if (ctx.Done()) return Err(std::move(renewed).error());
    // Nothing reached the printer: hand the job back now rather than leave it to the next
    // start while its lease runs out and it blocks unpairing.
    return Err(failBeforeWrite(ctx, credentials, job, std::move(renewed).error()));
  }
  return printAndReport(ctx, credentials, job, encoded->bytes);
}

Status Service::printAndReport(const Context& ctx, const model::Credentials& credentials,
                               const model::PrintJob& job, const std::string& bytes) {
  // "printing" goes on disk only once the job is next on its printer (the printer's output
  // lock is held), so a job waiting behind another one on the same printer is never taken
  // for one that may be on paper when the service stops.
  std::optional<Error> notPersisted;
  auto printed = printers_->Print(ctx, job.printerID, bytes, [&]() -> Status {
    if (auto written = putJournal(job, model::kJournalPrinting); !written) {
      notPersisted = written.error();
      return written;
    }
    return OkStatus();
  });
  if (notPersisted) {
    // Without the "printing" state on disk the job must not reach the printer, and it has
    // not: the cloud may hand it out again. Whatever state the failed write left behind
    // goes with the entry once the cloud has accepted that.
    (void)reportRetry(ctx, credentials, job, msg::kPrintingStateNotPersisted);
    return Err(std::move(*notPersisted));
  }
  if (!printed) {
    if (printer::IsNothingSent(printed.error())) {
      // Not a byte left (the printer refused the connection after its probe): the job
      // may print again. The entry goes back to "claimed" first, so that a refused report
      // leaves it for the next start to hand back rather than as uncertain.
      (void)putJournal(job, model::kJournalClaimed);
      return Err(failBeforeWrite(ctx, credentials, job, std::move(printed).error()));
    }
    // Part of the job may be on paper: no retry. The entry goes only once the cloud knows;
    // otherwise it stays "printing" and counts as uncertain.
    const Status reported = cloud_->Fail(ctx, credentials, job.id, false, printed.error().Message());
    if (reported) (void)deleteJournal(job.id);
    return Err(std::move(printed).error());
  }

  // The job is on paper. When even "printed_pending_ack" cannot be written (a full disk), the
  // cloud still hears that it printed; the entry, "printing" on disk, goes once the cloud has
  // accepted that, and a refused report leaves it to be settled as uncertain, never printed
  // again. A refused acknowledgement after a good write leaves "printed_pending_ack" for the
  // retry every 5 seconds.
  Status recorded = putJournal(job, model::kJournalPrintedPendingAck);
  if (!recorded) logger_->Warn("record printed print job", {{"job_id", job.id}, {"error", recorded.error()}});
  if (auto completed = cloud_->Complete(ctx, credentials, job.id); !completed) {
    return recorded ? completed : recorded;
  }
  RETURN_IF_ERROR(deleteJournal(job.id));
  refreshHistory(ctx);
  return OkStatus();
}

// The entry says the job may already be on paper ("printing") or is printed
// ("printed_pending_ack"): printing it again is exactly what the journal exists to prevent.
// It is settled with the cloud as recovery settles it at a start, so that the cloud stops
// handing it out; a refused report leaves the entry for the next time. An unreadable or
// unknown entry gets no report: its job waits for the operator, as at a start.
Status Service::settleReissued(const Context& ctx, const model::Credentials& credentials,
                               const model::JournalEntry& entry) {
  const bool reportable =
      entry.state == model::kJournalPrinting || entry.state == model::kJournalPrintedPendingAck;
  if (reportable) RETURN_IF_ERROR(reportFromJournal(ctx, credentials, entry));
  if (entry.state == model::kJournalPrintedPendingAck) {
    // Printed once and now acknowledged: the job is done.
    refreshHistory(ctx);
    return OkStatus();
  }
  return Err(Errorf("print job already reached the printer (journal state {})", Quote(entry.state)));
}

Error Service::failBeforeWrite(const Context& ctx, const model::Credentials& credentials,
                               const model::PrintJob& job, Error err) {
  (void)reportRetry(ctx, credentials, job, err.Message());
  return err;
}

Status Service::reportRetry(const Context& ctx, const model::Credentials& credentials,
                            const model::PrintJob& job, std::string_view message) {
  // Nothing reached the printer: the cloud may hand the job out again. The entry goes only
  // once the cloud has accepted that; otherwise recovery reports it at the next start.
  RETURN_IF_ERROR(cloud_->Fail(ctx, credentials, job.id, true, message));
  (void)deleteJournal(job.id);
  return OkStatus();
}

}  // namespace calverin::engine
