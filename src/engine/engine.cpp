#include "engine/engine.h"

#include <algorithm>
#include <mutex>

#include "calverin/build_settings.h"
#include "engine/hostname.h"
#include "engine/messages.h"

namespace calverin::engine {
namespace {

constexpr auto kHistoryLimit = std::chrono::seconds(15);
constexpr int64_t kHistoryCount = 20;

bool IsServerPending(std::string_view status) {
  return status == "queued" || status == "claimed" || status == "printing";
}

// The newest `n` jobs by creation time, kept in the cloud's order. A cloud that answers
// with more than it was asked for must not swell every snapshot past what the desktop
// program accepts.
std::vector<model::PrintJob> Newest(std::vector<model::PrintJob> jobs, size_t n) {
  if (jobs.size() <= n) return jobs;
  std::vector<std::pair<Time, size_t>> order;
  order.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    // An unreadable time sorts as the oldest.
    order.emplace_back(ParseTime(jobs[i].createdAt).value_or(kZeroTime), i);
  }
  // Newest first; among equal times the cloud's order.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  order.resize(n);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  std::vector<model::PrintJob> kept;
  kept.reserve(n);
  for (const auto& [at, i] : order) kept.push_back(std::move(jobs[i]));
  return kept;
}

}  // namespace

Service::Service(std::shared_ptr<Cloud> cloud, std::shared_ptr<Store> store,
                 std::shared_ptr<printer::Manager> printers, std::shared_ptr<Encoder> encoder,
                 std::shared_ptr<Logger> logger, Options options)
    : cloud_(std::move(cloud)),
      store_(std::move(store)),
      printers_(std::move(printers)),
      encoder_(std::move(encoder)),
      logger_(logger ? std::move(logger) : StderrLogger()),
      clock_(options.clock ? *options.clock : SystemClock()),
      hostname_(options.hostname ? std::move(*options.hostname) : ReadHostname()) {
  snapshot_.serviceOnline = true;
  snapshot_.version = std::string(build::kVersion);
  snapshot_.updatedAt = clock_.Now();
}

Service::~Service() = default;

std::unique_ptr<Service> New(std::shared_ptr<Cloud> cloud, std::shared_ptr<Store> store,
                             std::shared_ptr<printer::Manager> printers,
                             std::shared_ptr<Encoder> encoder, std::shared_ptr<Logger> logger,
                             Options options) {
  return std::make_unique<Service>(std::move(cloud), std::move(store), std::move(printers),
                                   std::move(encoder), std::move(logger), std::move(options));
}

model::ServiceSnapshot Service::Snapshot() const {
  ReaderLock lock(mu_);
  return snapshot_;
}

void Service::publishLocked() {
  // Full storage outranks the all-clear of a heartbeat or refresh while it lasts.
  if (snapshot_.lastError.empty()) snapshot_.lastError = storage_.Problem();
  snapshot_.updatedAt = clock_.Now();
  snapshot_.serviceOnline = true;
  snapshot_.usbMappings = mappings_;
  // The only call out of the engine under its lock; the manager never calls back.
  snapshot_.printers = printers_->Snapshot();
}

void Service::publishError(std::string_view message) {
  WriterLock lock(mu_);
  snapshot_.lastError = std::string(message);
  publishLocked();
}

void Service::publishCloudFailure(const Pairing& pairing, const Error& err, std::string_view message) {
  WriterLock lock(mu_);
  if (pairing.generation != pairingGeneration_) return;
  if (Is(err, ErrCredentialsRefused())) {
    snapshot_.credentialsRefused = true;
    snapshot_.cloudOnline = false;
    snapshot_.lastError = std::string(msg::kCredentialsRefused);
    serverJobs_ = {};
    snapshot_.recentJobs.clear();
    if (journal_.Known()) countJobsLocked();
  } else {
    snapshot_.lastError = std::string(message);
  }
  publishLocked();
}

model::Credentials Service::currentCredentials() const {
  ReaderLock lock(mu_);
  return credentials_;
}

std::optional<model::PrinterConfig> Service::printerConfig(uint64_t printerID) const {
  ReaderLock lock(mu_);
  for (const auto& printer : config_.printers) {
    if (printer.id == printerID) return printer;
  }
  return std::nullopt;
}

void Service::refreshHistory(const Context& ctx) {
  const Pairing pairing = currentPairing();
  if (pairing.credentials.agentID == 0) return;
  auto limited = WithTimeout(ctx, kHistoryLimit);
  auto history = cloud_->History(limited.ctx, pairing.credentials, kHistoryCount);
  limited.cancel();
  // A failed history leaves the last one in place; the next tick asks again.
  if (!history) return;
  JobCounts server;
  for (auto& job : history->items) {
    if (IsServerPending(job.status)) ++server.pending;
    if (job.status == "uncertain") ++server.uncertain;
    // The snapshot crosses the local control channel under a size cap; print documents
    // have no business there.
    job.payloadJSON.clear();
  }
  auto recent = Newest(std::move(history->items), static_cast<size_t>(kHistoryCount));
  {
    WriterLock lock(mu_);
    // Jobs of a former pairing have no place next to the current one's.
    if (pairing.generation != pairingGeneration_) return;
    serverJobs_ = server;
    snapshot_.recentJobs = std::move(recent);
  }
  (void)refreshJobCounts();
}

}  // namespace calverin::engine
