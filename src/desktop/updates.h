// The update flow as the desktop program runs it: its dialogs are shown on the UI thread, in
// the operator's language; its checks and downloads run as the program's background tasks and
// end when the program quits; the settings page's and the tray's "check for updates" run one
// check.
//
// Thread-safety: Check's function and StartSchedule may be used from any thread; the object
// must outlive the background tasks (the program keeps it until Background::Stop returns).
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "desktop/actions.h"
#include "desktop/background.h"
#include "desktop/state.h"
#include "desktop/ui.h"
#include "update/flow.h"

namespace calverin::desktop {

class Updates {
 public:
  struct Deps {
    // Null when no update client could be made (no update key in this build, say): every
    // update action then reports that the update information could not be had.
    std::shared_ptr<update::Client> client;
    AppState& state;
    Ui& ui;
    Background& background;
    std::string appVersion;
    std::filesystem::path updaterPath;
    std::filesystem::path downloadDir;
  };

  explicit Updates(Deps deps);

  // For Actions::SetUpdateCheck.
  UpdateCheck Check();
  // The update task: a silent check shortly after start, then one every few hours.
  void StartSchedule();

 private:
  Background& background_;
  update::Flow flow_;
};

}  // namespace calverin::desktop
