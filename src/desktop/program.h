// The desktop program put together without its widgets: the shared state, the background
// tasks, the operator actions, the update flow with its schedule, the desktop notifications
// and the poller. The widget layer (src/ui) makes one Program once its Ui exists, shows what
// the Program holds and hands the operator's input to its actions.
//
// Thread-safety: the methods run on the UI thread; the poller and the background tasks reach
// the UI only through Ui::Post.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "desktop/actions.h"
#include "desktop/background.h"
#include "desktop/notices.h"
#include "desktop/save_diagnostics.h"
#include "desktop/state.h"
#include "desktop/ui.h"
#include "desktop/updates.h"
#include "ipc/client.h"
#include "storage/paths.h"
#include "update/flow.h"

namespace calverin::desktop {

// What one run of the program came to. It lives outside the toolkit's application object,
// which the toolkit deletes before its event loop returns.
struct RunOutcome {
  bool failed = false;      // a failure was shown in the start-up error box
  bool handedOver = false;  // another instance runs and was asked to show itself

  // The program's exit status: 0 after a failure that was shown or a handover (the operator
  // has seen what happened), the event loop's status otherwise.
  int ExitStatus(int loopStatus) const { return failed || handedOver ? 0 : loopStatus; }
};

// The components a Program is made of.
struct ProgramDeps {
  ipc::Client& client;
  std::filesystem::path logs;              // the service's log folder
  Exporter exporter;                       // writes the diagnostics archive
  std::shared_ptr<update::Client> updates;  // null: no update client in this build
  std::string appVersion;
  std::filesystem::path updaterPath;
  std::filesystem::path downloadDir;
  Clock& clock;
};

// The program's own components (where the third-party libraries build): the diagnostics
// archive, the update client of this build's settings (none without an update key or host,
// and every update action then reports that the update information could not be had), the
// updater beside the running program, the user's update directory and the system clock.
ProgramDeps ProductionDeps(ipc::Client& client, const storage::Paths& paths);

class Program {
 public:
  Program(ProgramDeps deps, Ui& ui);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  AppState& state() { return state_; }
  Actions& actions() { return *actions_; }

  // Starts the poller and the update schedule. From then on each changed snapshot runs
  // `refresh` on the UI thread, followed by the desktop notifications it brings.
  void Start(std::function<void()> refresh);
  // Ends the background tasks and the poller and waits for them; safe to call twice.
  void Stop();

 private:
  void notify();

  ProgramDeps deps_;
  Ui& ui_;
  AppState state_;
  Background background_;
  std::unique_ptr<Actions> actions_;
  std::unique_ptr<Updates> updates_;
  Notices notices_;
  std::jthread poller_;
  bool stopped_ = false;  // after Stop, news that was already posted is not told
};

}  // namespace calverin::desktop
