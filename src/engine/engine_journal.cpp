// The journal as this process knows it, and the job counts that follow from it.
//
// The engine is the journal's only writer, so it keeps each entry's state in memory and
// changes it exactly where it changes the journal: a write, a deletion, or the listing that
// sets an unreadable entry aside. The counts are recomputed from memory. The disk is read
// only at start, after recovery, and whenever the outcome of a change is unknown (a failed
// write may or may not have reached the disk) until a listing succeeds.
#include <algorithm>
#include <mutex>

#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

// Claims pause after each write that failed for lack of space or file handles: 1, 2, 4, ...
// seconds, at most 30.
constexpr auto kFirstStoragePause = std::chrono::seconds(1);
constexpr auto kMaxStoragePause = std::chrono::seconds(30);

}  // namespace

Result<std::vector<model::JournalEntry>> Service::listJournal() {
  auto entries = store_->ListJournal();
  if (!entries) return entries;
  bool setAside = false;
  for (const auto& entry : *entries) {
    if (entry.state == model::kJournalUnreadable && !entry.readError.empty()) {
      logger_->Error("set aside unreadable print journal",
                     {{"job_id", entry.job.id}, {"error", Error(entry.readError)}});
      setAside = true;
    }
  }
  if (setAside) {
    // An entry moved from the journal into the quarantine: read both again.
    WriterLock lock(mu_);
    forgetJournalLocked();
  }
  return entries;
}

Status Service::loadJournal() {
  uint64_t ticket = 0;
  {
    WriterLock lock(mu_);
    ticket = ++journalLoadsStarted_;
    ++journalLoadsRunning_;
  }
  auto entries = listJournal();
  WriterLock lock(mu_);
  --journalLoadsRunning_;
  // A listing that started before the one already taken is older than it: drop it.
  if (entries && ticket > journalLoadTaken_) {
    std::map<uint64_t, std::string> states;
    int64_t unreadable = 0;
    for (const auto& entry : *entries) {
      if (entry.state == model::kJournalUnreadable) {
        ++unreadable;
      } else {
        states.insert_or_assign(entry.job.id, entry.state);
      }
    }
    // What this process changed while the listing ran is newer than what it read.
    for (uint64_t id : journalChangedDuringLoad_) {
      if (auto it = journal_.find(id); it != journal_.end()) {
        states.insert_or_assign(id, it->second);
      } else {
        states.erase(id);
      }
    }
    journal_ = std::move(states);
    journalUnreadable_ = unreadable;
    journalLoadTaken_ = ticket;
  }
  if (journalLoadsRunning_ == 0) journalChangedDuringLoad_.clear();
  if (!entries) {
    // The counts keep their last values.
    snapshot_.lastError = std::string(msg::kJournalUnreadable);
    publishLocked();
    return Err(std::move(entries).error());
  }
  countJobsLocked();
  publishLocked();
  return OkStatus();
}

bool Service::journalKnownLocked() const { return journalLoadTaken_ > journalStaleAfter_; }

void Service::forgetJournalLocked() {
  // Every listing started so far may predate the change; the next recount lists again.
  journalStaleAfter_ = journalLoadsStarted_;
}

void Service::noteJournalLocked(uint64_t jobID, std::optional<std::string_view> state) {
  if (state) {
    journal_.insert_or_assign(jobID, std::string(*state));
  } else {
    journal_.erase(jobID);
  }
  if (journalLoadsRunning_ > 0) journalChangedDuringLoad_.insert(jobID);
  countJobsLocked();
  publishLocked();
}

void Service::countJobsLocked() {
  const auto active = static_cast<int64_t>(activeJobs_.size());
  const auto queued = static_cast<int64_t>(jobs_.Size());
  // An unreadable entry may have been in any state: its job may be on paper.
  int64_t localUncertain = journalUnreadable_;
  for (const auto& [id, state] : journal_) {
    // A "printing" entry that no worker holds was interrupted after printing began.
    if (state == model::kJournalPrinting && !activeJobs_.contains(id)) ++localUncertain;
  }
  const int64_t entries = static_cast<int64_t>(journal_.size()) + journalUnreadable_;
  const int64_t localPending = std::max(entries, active + queued);
  snapshot_.pendingJobs = std::max(localPending, serverPending_);
  snapshot_.uncertainJobs = std::max(localUncertain, serverUncertain_);
}

Status Service::refreshJobCounts() {
  {
    WriterLock lock(mu_);
    if (journalKnownLocked()) {
      countJobsLocked();
      publishLocked();
      return OkStatus();
    }
  }
  return loadJournal();
}

void Service::noteStoreWrite(const Status& written) {
  std::string_view problem;
  if (!written) {
    if (IsNoSpace(written.error())) problem = msg::kDiskFull;
    if (IsOutOfFileHandles(written.error())) problem = msg::kOutOfFileHandles;
  }
  bool began = false;
  {
    WriterLock lock(mu_);
    if (written) {
      if (storageProblem_.empty()) return;
      if (snapshot_.lastError == storageProblem_) snapshot_.lastError.clear();
      storageProblem_.clear();
      storageBackoff_ = std::chrono::nanoseconds(0);
      storagePausedUntil_.reset();
    } else {
      if (problem.empty()) return;  // a failure of its own kind, not a lasting condition
      began = storageProblem_ != problem;
      storageProblem_ = std::string(problem);
      storageBackoff_ = storageBackoff_.count() == 0
                            ? std::chrono::nanoseconds(kFirstStoragePause)
                            : std::min<std::chrono::nanoseconds>(2 * storageBackoff_, kMaxStoragePause);
      storagePausedUntil_ = clock_.Steady() + storageBackoff_;
      snapshot_.lastError = storageProblem_;
    }
    publishLocked();
  }
  // Once when it begins, not at every failed write of a disk that cannot take the line.
  if (began) logger_->Error("write durable print journal", {{"diagnostic", std::string(problem)}, {"error", written.error()}});
}

Status Service::putJournal(const model::PrintJob& job, std::string_view state) {
  Status written = store_->PutJournal(model::JournalEntry{
      .job = job, .state = std::string(state), .printerID = job.printerID, .updatedAt = clock_.Now(), .readError = {}});
  noteStoreWrite(written);
  WriterLock lock(mu_);
  if (written) {
    noteJournalLocked(job.id, state);
  } else {
    // The write may have been left half done (renamed but not flushed): ask the disk.
    forgetJournalLocked();
  }
  return written;
}

Status Service::deleteJournal(uint64_t jobID) {
  Status deleted = store_->DeleteJournal(jobID);
  WriterLock lock(mu_);
  if (deleted) {
    noteJournalLocked(jobID, std::nullopt);
  } else {
    forgetJournalLocked();
  }
  return deleted;
}

Status Service::reportFromJournal(const Context& ctx, const model::Credentials& credentials,
                                  const model::JournalEntry& entry) {
  Status reported;
  if (entry.state == model::kJournalClaimed) {
    reported = cloud_->Fail(ctx, credentials, entry.job.id, true, msg::kRestartedBeforePrinting);
  } else if (entry.state == model::kJournalPrinting) {
    reported = cloud_->Fail(ctx, credentials, entry.job.id, false, msg::kRestartedWhilePrinting);
  } else if (entry.state == model::kJournalPrintedPendingAck) {
    reported = cloud_->Complete(ctx, credentials, entry.job.id);
  } else {
    // Unknown and unreadable entries wait for the operator: guessing could print twice.
    return Err(Errorf("unknown print journal state {}", Quote(entry.state)));
  }
  RETURN_IF_ERROR(reported);
  // The cloud has the job's final word; a deletion that fails leaves an entry that the
  // next start reports again, which the cloud takes as it took this one.
  (void)deleteJournal(entry.job.id);
  return OkStatus();
}

}  // namespace calverin::engine
