// The main window: a white header band, the sidebar with the four page buttons, and the
// content area that shows the current page.
//
// UI thread only (checked in debug builds: ui_thread.h).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include "desktop/pages.h"
#include "ui/pages.h"

namespace calverin::ui {

class Application;

class MainFrame : public wxFrame {
 public:
  explicit MainFrame(Application& app);

  // Rebuilds header, sidebar and the current page.
  void RefreshShell();
  // Rebuilds the current page only. Unless forced, a page that would come out the same as
  // the one shown is left alone, so the operator keeps the scroll position and an open
  // select box while the service publishes news that this page does not show.
  void RefreshContent(bool force = false);
  // The pairing code as typed; empty when the entry does not exist yet.
  std::string PairCodeText() const;
  void ClearPairCode();

 private:
  wxWindow* header(wxWindow* parent);
  wxWindow* sidebar(wxWindow* parent);
  // Builds the current page; false when it was left alone (same model, same width).
  bool showPage(bool force);
  // Keeps what the pairing entry holds while the page that holds it goes.
  void keepPairCode();
  // Registers a control under a stable name: for a probe, and to find the focused control
  // again after a rebuild.
  void named(wxWindow* window, std::string name);
  std::string focusedName() const;
  void restoreFocus(const std::string& name);
  void reportShown();

  Application& app_;
  wxPanel* root_ = nullptr;
  wxPanel* content_ = nullptr;  // the container whose single child is the current page
  wxWindow* page_ = nullptr;
  // The model the shown page was built from.
  using PageModel = std::variant<desktop::OverviewPage, desktop::PrintersPage, desktop::TasksPage,
                                 desktop::SettingsPage, desktop::PairingPage>;
  std::optional<PageModel> shownModel_;
  PairEntry pairEntry_;
  std::string view_;
  int laidOutWidth_ = 0;
  std::vector<std::pair<std::string, wxWindow*>> named_;  // the shown controls by name
};

}  // namespace calverin::ui
