#include <mutex>

#include "engine/engine.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

constexpr auto kAcknowledgeLimit = std::chrono::seconds(15);

}  // namespace

// Runs before any worker exists, so no entry can belong to a job in progress. Nothing is
// deleted unless the cloud has accepted the job's final report.
Status Service::recoverJournal(const Context& ctx) {
  ASSIGN_OR_RETURN(const auto entries, store_->ListJournal());
  const model::Credentials credentials = currentCredentials();
  if (credentials.agentID == 0) {
    if (entries.empty()) return OkStatus();
    return Err(std::string(msg::kJournalWithoutCredentials));
  }

  int unreconciled = 0;
  for (const auto& entry : entries) {
    Status reported;
    if (entry.state == model::kJournalClaimed) {
      reported = cloud_->Fail(ctx, credentials, entry.job.id, true, msg::kRestartedBeforePrinting);
    } else if (entry.state == model::kJournalPrinting) {
      reported = cloud_->Fail(ctx, credentials, entry.job.id, false, msg::kRestartedWhilePrinting);
    } else if (entry.state == model::kJournalPrintedPendingAck) {
      reported = cloud_->Complete(ctx, credentials, entry.job.id);
    } else {
      reported = Err(Errorf("unknown print journal state {}", Quote(entry.state)));
    }
    if (!reported) {
      ++unreconciled;
      continue;
    }
    (void)store_->DeleteJournal(entry.job.id);
  }
  if (unreconciled > 0) return Err(Errorf("{} print journals could not be reconciled", unreconciled));
  return OkStatus();
}

void Service::retryPrintedAcknowledgements(const Context& ctx) {
  auto entries = store_->ListJournal();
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
    if (auto deleted = store_->DeleteJournal(entry.job.id); !deleted) {
      logger_->Error("delete acknowledged print journal",
                     {{"job_id", entry.job.id}, {"error", deleted.error()}});
    }
  }
  (void)refreshJobCounts();
  refreshHistory(ctx);
}

}  // namespace calverin::engine
