#include <mutex>

#include "core/defer.h"
#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

constexpr auto kAcknowledgeLimit = std::chrono::seconds(15);

}  // namespace

// Runs before any worker exists, so no entry can belong to a job in progress. Nothing is
// deleted unless the cloud has accepted the job's final report.
Status Service::recoverJournal(const Context& ctx) {
  // The counts read back from disk what recovery left there.
  Defer reread([this] {
    WriterLock lock(mu_);
    journal_.Forget();
  });
  ASSIGN_OR_RETURN(const auto entries, listJournal());
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID == 0) {
    if (entries.empty()) return OkStatus();
    return Err(std::string(msg::kJournalWithoutCredentials));
  }

  int unreconciled = 0;
  for (const auto& entry : entries) {
    if (!reportFromJournal(ctx, credentials, entry)) ++unreconciled;
  }
  if (unreconciled > 0) return Err(Errorf("{} print journals could not be reconciled", unreconciled));
  return OkStatus();
}

void Service::retryPrintedAcknowledgements(const Context& ctx) {
  auto entries = listJournal();
  if (!entries) {
    logger_->Error("load pending print acknowledgements", {{"error", entries.error()}});
    return;
  }
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID == 0) return;

  for (const auto& entry : *entries) {
    if (entry.state != model::kJournalPrintedPendingAck) continue;
    {
      // A job a worker holds is that worker's to acknowledge.
      ReaderLock lock(mu_);
      if (activeJobs_.contains(entry.job.id)) continue;
    }
    auto limited = WithTimeout(ctx, kAcknowledgeLimit);
    auto acknowledged = cloud_->Complete(limited.ctx, credentials, entry.job.id);
    limited.cancel();
    if (!acknowledged) {
      logger_->Warn("retry printed job acknowledgement",
                    {{"job_id", entry.job.id}, {"error", acknowledged.error()}});
      continue;
    }
    if (auto deleted = deleteJournal(entry.job.id); !deleted) {
      logger_->Error("delete acknowledged print journal",
                     {{"job_id", entry.job.id}, {"error", deleted.error()}});
    }
  }
  (void)refreshJobCounts();
  refreshHistory(ctx);
}

}  // namespace calverin::engine
