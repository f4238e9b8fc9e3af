// When the desktop program checks for updates, what it shows, and how it installs one,
// free of any widget toolkit: the desktop's UI layer implements Prompts (posting each
// dialog to its UI thread) and supplies the translations, the service snapshot and a way to
// start background tasks.
//
//   updateSchedule   the update task: a silent check 3 s after start, then one every 6 hours
//                    plus 0 to 30 whole minutes drawn afresh each time;
//   checkUpdate      one check; a manual one shows its result, an automatic one only stores it;
//   installUpdate    refused while the service has pending or uncertain jobs; downloads the
//                    running version's installer (for rollback; its failure is ignored) and
//                    the new one, then starts the elevated updater.
//
// Thread-safety: every operation may be called from any thread, concurrently; the stored
// result of the last successful check is guarded by mu_, the later check winning. Prompts
// are called from the calling task's thread, never under mu_. The flow must outlive the
// background tasks it starts and the confirmations it posts (the desktop program keeps it
// for the life of the process).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "model/records.h"
#include "update/manifest.h"

namespace calverin::update {

struct CheckResult {
  bool newer = false;  // the manifest names a newer version than the running one
  Manifest manifest;   // verified
};

// The update client as the flow uses it: Checker and LaunchUpdater in production
// (NewUpdateClient, checker.h).
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<CheckResult> Check(const Context& ctx, const std::string& currentVersion) = 0;
  virtual Result<std::filesystem::path> DownloadKnownVersion(const Context& ctx, const std::string& version,
                                                             const std::filesystem::path& dir) = 0;
  virtual Result<std::filesystem::path> Download(const Context& ctx, const std::filesystem::path& dir,
                                                 const Manifest& manifest) = 0;
  // Starts the updater elevated without waiting for it; an empty rollback path is left out.
  virtual Status LaunchUpdater(const std::filesystem::path& updater, const std::filesystem::path& installer,
                               const std::filesystem::path& rollback) = 0;
};

// The dialogs the flow shows. Implementations post them to the UI thread and return at once.
class Prompts {
 public:
  virtual ~Prompts() = default;
  virtual void ShowError(const std::string& message) = 0;
  virtual void ShowInformation(const std::string& title, const std::string& message) = 0;
  // A yes/no question; onAnswer gets true for the affirmative answer, on the UI thread.
  virtual void Confirm(const std::string& title, const std::string& message,
                       std::function<void(bool yes)> onAnswer) = 0;
};

// Text keys of the interface translations the flow uses.
inline constexpr std::string_view kTextUpdateFailed = "update_failed";
inline constexpr std::string_view kTextCheckUpdates = "check_updates";
inline constexpr std::string_view kTextUpdateAvailable = "update_available";
inline constexpr std::string_view kTextUpToDate = "up_to_date";
inline constexpr std::string_view kTextPrinterError = "printer_error";

inline constexpr auto kFirstCheckDelay = std::chrono::seconds(3);
inline constexpr auto kCheckInterval = std::chrono::hours(6);
inline constexpr int kMaxJitterMinutes = 30;
inline constexpr auto kCheckTimeout = std::chrono::seconds(25);
inline constexpr auto kDownloadTimeout = std::chrono::seconds(600);

struct FlowOptions {
  // The update client; null when the checker could not be built, and every update action
  // then reports failure.
  std::shared_ptr<Client> client;
  std::shared_ptr<Prompts> prompts;
  // The interface text for a key, in the operator's language.
  std::function<std::string(std::string_view key)> translate;
  // A copy of the desktop program's current service snapshot.
  std::function<model::ServiceSnapshot()> snapshot;
  // Starts a function in a background task and returns at once.
  std::function<void(std::function<void()>)> runInBackground;
  std::string appVersion;
  std::filesystem::path updaterPath;  // DefaultUpdaterPath() in production
  std::filesystem::path downloadDir;  // UserUpdateDirectory() in production
  // Ends the checks and downloads in flight when the program quits; Background when unset.
  std::optional<Context> lifetime;
  // The schedule's clock; SystemClock() when null.
  Clock* clock = nullptr;
  // Whole minutes from 0 to kMaxJitterMinutes, uniformly; the system's random source when
  // unset.
  std::function<int()> jitterMinutes;
};

class Flow {
 public:
  explicit Flow(FlowOptions options);

  // The update task's body: returns only when ctx ends.
  void updateSchedule(const Context& ctx);
  // One check, in the calling task.
  void checkUpdate(bool manual);
  // One install attempt, in the calling task.
  void installUpdate(const Manifest& manifest);
  // A manual check in a background task: what the settings page's button and the tray call.
  void StartManualCheck();

  struct Stored {
    Manifest manifest;
    bool updateOK = false;  // its version is newer than appVersion
  };
  // The result of the last successful check, if any.
  std::optional<Stored> LastCheck() const;

 private:
  std::string text(std::string_view key) const;
  Context lifetime() const;

  FlowOptions options_;
  mutable Mutex mu_;
  std::optional<Stored> stored_ GUARDED_BY(mu_);
};

}  // namespace calverin::update
