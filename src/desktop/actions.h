// The operator's actions: pair, detect printers, test print, map USB printers to local
// queues, unpair, open the log folder, export diagnostics, and the update check's entry.
//
// Each action that involves the service sends one local control request under its own
// deadline from a background task, stores the snapshot that comes back, and reports a
// failure in the error dialog. No action retries, shows progress or blocks a second start.
//
// Thread-safety: the public methods run on the UI thread (checked in debug builds); the work
// they start runs on background tasks, which reach the UI only through Ui::Post.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/sequence_checker.h"
#include "desktop/background.h"
#include "desktop/pages.h"
#include "desktop/save_diagnostics.h"
#include "desktop/state.h"
#include "desktop/ui.h"
#include "ipc/client.h"

namespace calverin::desktop {

using std::chrono::seconds;
inline constexpr seconds kPairDeadline{25};
inline constexpr seconds kDetectDeadline{20};
inline constexpr seconds kTestPrintDeadline{25};
inline constexpr seconds kListQueuesDeadline{10};
inline constexpr seconds kSaveMappingsDeadline{20};
inline constexpr seconds kUnpairDeadline{10};

// The mappings to save once the operator confirmed `choices` in the mapping dialog opened
// on `current`: the current ones with each changed printer's queue replaced or added,
// stamped `stamp`; the others as they were. Nothing when no choice differs from its
// printer's current queue, so a dialog confirmed as it opened never touches what is saved.
// (The service replaces its whole table with what it is sent.)
std::optional<std::vector<model::USBMapping>> MappingsToSave(const std::vector<model::USBMapping>& current,
                                                             const std::vector<QueueChoice>& choices,
                                                             const std::string& stamp);

// The diagnostics archive's suggested file name for a local time.
std::string DiagnosticsFileName(Time now);

// The "file" URL of a local folder: backslashes become forward slashes, characters outside
// a URL path are percent-encoded ("file:///C:/ProgramData/Calverin/PrintAgent/logs").
std::string FolderUrl(const std::filesystem::path& folder);

// One update check; `manual` when the operator asked for it. Runs on a background task and
// shows its prompts through the Ui (posted).
using UpdateCheck = std::function<void(const Context& ctx, bool manual, Ui& ui)>;

class Actions {
 public:
  struct Deps {
    ipc::Client& client;
    AppState& state;
    Ui& ui;
    Spawn spawn;                 // starts background tasks
    std::filesystem::path logs;  // the service's log folder
    Exporter exporter;           // writes the diagnostics archive
    Clock& clock;                // stamps USB mappings
  };
  explicit Actions(Deps deps) : d_(std::move(deps)) {}

  // `code` has passed validation and lost its surrounding white space.
  void Pair(std::string code);
  // The cloud refused this PC's credentials: clears the local pairing (the service keeps it
  // while a job may be on paper) so that the pairing page shows.
  void PairAgain();
  void DetectPrinters();
  void TestPrint(uint64_t printerID);
  // The mapping dialog for the USB printers of the current snapshot; the queue list is
  // fetched in the background and the dialog opens when it arrives.
  void ShowUSBMappings();
  void SaveMappings(std::vector<model::USBMapping> mappings);
  void ConfirmUnpair();
  void OpenLogs();
  // Asks for a destination, then writes the archive in the background.
  void ExportDiagnostics();

  // An update check in the background. Without an update flow a manual check reports
  // "update_failed", as a check that could not verify its information would.
  void CheckUpdate(bool manual);
  void SetUpdateCheck(UpdateCheck check) {
    uiThread_.Check();
    updateCheck_ = std::move(check);
  }

 private:
  // The common shape: request under the deadline; on success the snapshot is stored and
  // `succeeded` posted; on failure the text `failureText` gives for the error is posted.
  void request(ipc::Request request, std::chrono::seconds deadline,
               std::function<std::string(const Error&)> failureText, std::function<void()> succeeded = {});
  void postError(std::string text);
  // The error dialog's text of the service's own error (the sentence for the ones the
  // operator can act on).
  std::function<std::string(const Error&)> serviceText();
  // The error dialog's text for a request that failed without the service's refusal.
  std::string unreachable(const Error& err) const;

  Deps d_;
  UpdateCheck updateCheck_;
  SequenceChecker uiThread_;
};

}  // namespace calverin::desktop
