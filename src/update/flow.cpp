/*
 * Runs update checks on a schedule or on request and carries a confirmed update through to the
 * launch of the updater. The schedule calls checkUpdate directly, while a manual check and an
 * accepted confirmation each go through runInBackground. Only stored_ changes after construction,
 * and mu_ is held just to copy it in or out.
 */
#include "update/flow.h"

#include <algorithm>
#include <random>

namespace calverin::update {
namespace {

int SystemJitterMinutes() {
  thread_local std::mt19937 random{std::random_device{}()};
  return std::uniform_int_distribution<int>(0, kMaxJitterMinutes)(random);
}

}  // namespace

Flow::Flow(FlowOptions options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = &SystemClock();
  if (!options_.jitterMinutes) options_.jitterMinutes = SystemJitterMinutes;
}

std::string Flow::text(std::string_view key) const {
  return options_.translate ? options_.translate(key) : std::string(key);
}

Context Flow::lifetime() const { return options_.lifetime.value_or(Context::Background()); }

// ctx ends the waits only; a check already running is bounded by lifetime() and its own timeout.
void Flow::updateSchedule(const Context& ctx) {
  if (!options_.clock->Sleep(ctx, kFirstCheckDelay)) return;
  checkUpdate(false);
  for (;;) {
    // Keeps a supplied jitter function in range: 45 becomes 30 and -5 becomes 0, so the wait is 6
    // h to 6 h 30 min, counted from the end of the previous check.
    const int minutes = std::clamp(options_.jitterMinutes(), 0, kMaxJitterMinutes);
    if (!options_.clock->Sleep(ctx, kCheckInterval + std::chrono::minutes(minutes))) return;
    checkUpdate(false);
  }
}

void Flow::checkUpdate(bool manual) {
  if (!options_.client) {
    if (manual) options_.prompts->ShowError(text(kTextUpdateFailed));
    return;
  }
  auto [ctx, cancel] = WithTimeout(lifetime(), kCheckTimeout);
  auto result = options_.client->Check(ctx, options_.appVersion);
  cancel();
  if (!result) {
    if (manual) options_.prompts->ShowError(text(kTextUpdateFailed));
    return;
  }
  {
    MutexLock lock(mu_);
    // Reached only on success, so a failed check leaves the earlier result in place.
    stored_ = Stored{result->manifest, result->newer};
  }
  if (!manual) return;
  if (!result->newer) {
    options_.prompts->ShowInformation(text(kTextCheckUpdates), text(kTextUpToDate));
    return;
  }
  // Copied because the answer may come after this call has returned and `result` is gone.
  const Manifest manifest = result->manifest;
  const std::string message =
      text(kTextUpdateAvailable) + "\n\nv" + manifest.version + "\n" + manifest.releaseNotes;
  options_.prompts->Confirm(text(kTextCheckUpdates), message, [this, manifest](bool yes) {
    if (yes) options_.runInBackground([this, manifest] { installUpdate(manifest); });
  });
}

void Flow::installUpdate(const Manifest& manifest) {
  const model::ServiceSnapshot snapshot = options_.snapshot ? options_.snapshot() : model::ServiceSnapshot{};
  if (snapshot.pendingJobs > 0 || snapshot.uncertainJobs > 0) {
    options_.prompts->ShowError(text(kTextPrinterError));
    return;
  }
  if (!options_.client) {
    options_.prompts->ShowError(text(kTextUpdateFailed));
    return;
  }
  // One 600 s limit covers both downloads: if the rollback package takes 400 s, 200 s are left for
  // the new one.
  auto [ctx, cancel] = WithTimeout(lifetime(), kDownloadTimeout);
  // Stays empty when that download fails, and the updater is then started without a rollback
  // package.
  std::filesystem::path rollback;
  if (auto previous = options_.client->DownloadKnownVersion(ctx, options_.appVersion, options_.downloadDir)) {
    rollback = *previous;
  }
  auto installer = options_.client->Download(ctx, options_.downloadDir, manifest);
  cancel();
  if (!installer) {
    options_.prompts->ShowError(text(kTextUpdateFailed));
    return;
  }
  if (auto launched = options_.client->LaunchUpdater(options_.updaterPath, *installer, rollback); !launched) {
    options_.prompts->ShowError(launched.error().Message());
  }
}

void Flow::StartManualCheck() {
  options_.runInBackground([this] { checkUpdate(true); });
}

// Returns a copy, so the caller can read it without the lock while later checks replace the
// original.
std::optional<Flow::Stored> Flow::LastCheck() const {
  MutexLock lock(mu_);
  return stored_;
}

}  // namespace calverin::update
