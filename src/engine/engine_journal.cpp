// The journal and the job counts: each store call the engine makes on the journal, kept in
// step with the mirror (journal_mirror.h) and shown in the snapshot.
#include <mutex>

#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {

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
    journal_.Forget();
  }
  return entries;
}

Status Service::loadJournal() {
  uint64_t ticket = 0;
  {
    WriterLock lock(mu_);
    ticket = journal_.BeginListing();
  }
  auto entries = listJournal();
  WriterLock lock(mu_);
  journal_.EndListing(ticket, entries);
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

void Service::countJobsLocked() {
  const JobCounts counts = journal_.Count(activeJobs_, static_cast<int64_t>(jobs_.Size()), serverJobs_);
  snapshot_.pendingJobs = counts.pending;
  snapshot_.uncertainJobs = counts.uncertain;
}

Status Service::refreshJobCounts() {
  {
    WriterLock lock(mu_);
    if (journal_.Known()) {
      countJobsLocked();
      publishLocked();
      return OkStatus();
    }
  }
  return loadJournal();
}

void Service::noteStoreWrite(const Status& written) {
  StorageShortage::Change change = StorageShortage::Change::kNone;
  std::string problem;
  {
    WriterLock lock(mu_);
    const std::string shown = storage_.Problem();
    change = storage_.Note(written, clock_.Steady());
    if (change == StorageShortage::Change::kNone) return;
    problem = storage_.Problem();
    if (change == StorageShortage::Change::kEnded) {
      if (snapshot_.lastError == shown) snapshot_.lastError.clear();
    } else {
      snapshot_.lastError = problem;
    }
    publishLocked();
  }
  // Once when it begins, not at every failed write of a disk that cannot take the line.
  if (change == StorageShortage::Change::kBegan) {
    logger_->Error("write durable print journal", {{"diagnostic", problem}, {"error", written.error()}});
  }
}

Status Service::putJournal(const model::PrintJob& job, std::string_view state) {
  Status written = store_->PutJournal(model::JournalEntry{
      .job = job, .state = std::string(state), .printerID = job.printerID, .updatedAt = clock_.Now(), .readError = {}});
  noteStoreWrite(written);
  WriterLock lock(mu_);
  if (!written) {
    // The write may have been left half done (renamed but not flushed): ask the disk.
    journal_.Forget();
    return written;
  }
  journal_.Note(job.id, state);
  countJobsLocked();
  publishLocked();
  return written;
}

Status Service::deleteJournal(uint64_t jobID) {
  Status deleted = store_->DeleteJournal(jobID);
  WriterLock lock(mu_);
  if (!deleted) {
    journal_.Forget();
    return deleted;
  }
  journal_.Note(jobID, std::nullopt);
  countJobsLocked();
  publishLocked();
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
