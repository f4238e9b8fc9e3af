// The tray icon and its menu. The icon follows the tray state of the stored snapshot; the
// menu holds the texts of the last rebuild, so a language change reaches it with the next
// snapshot change.
//
// UI thread only (checked in debug builds: ui_thread.h).
#pragma once

#include <wx/menu.h>
#include <wx/taskbar.h>

#include "desktop/tray.h"

namespace calverin::ui {

class Application;

class TrayIcon : public wxTaskBarIcon {
 public:
  explicit TrayIcon(Application& app);

  // The state's icon and the menu's texts.
  void Configure(const desktop::TrayMenu& menu);

 protected:
  wxMenu* CreatePopupMenu() override;

 private:
  Application& app_;
  desktop::TrayMenu menu_;
};

}  // namespace calverin::ui
