// The main window: a white header band, the sidebar with the four page buttons, and the
// content area that shows the current page.
//
// UI thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

namespace calverin::ui {

class Application;

class MainFrame : public wxFrame {
 public:
  explicit MainFrame(Application& app);

  // Rebuilds header, sidebar and the current page.
  void RefreshShell();
  // Rebuilds the current page only.
  void RefreshContent();
  // The pairing code as typed; empty when the entry does not exist yet.
  std::string PairCodeText() const;
  void ClearPairCode();

 private:
  wxWindow* header(wxWindow* parent);
  wxWindow* sidebar(wxWindow* parent);
  void showPage();
  // Keeps the pairing entry alive while the page that holds it goes.
  void parkPairCode();
  void named(wxWindow* window, std::string name);
  void reportShown();

  Application& app_;
  wxPanel* root_ = nullptr;
  wxPanel* content_ = nullptr;  // the container whose single child is the current page
  wxWindow* page_ = nullptr;
  wxTextCtrl* pairCode_ = nullptr;
  std::string view_;
  int laidOutWidth_ = 0;
  std::vector<std::pair<std::string, wxWindow*>> named_;  // this build's controls, for a probe
};

}  // namespace calverin::ui
