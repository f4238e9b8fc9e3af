#include "ui/tray.h"

#include "ui/application.h"
#include "ui/icons.h"
#include "ui/probe.h"
#include "ui/ui_thread.h"

namespace calverin::ui {
namespace {

using desktop::TrayEntry;

int Id(TrayEntry entry) { return wxID_HIGHEST + 1 + static_cast<int>(entry); }
// Not the stock quit identifier, which would bring a keyboard shortcut the menu cannot honour.
constexpr int kQuitId = wxID_HIGHEST + 100;

// Menu texts are plain text: an "&" would otherwise mark the next letter as a mnemonic.
wxString MenuText(const std::string& text) {
  wxString out = wxString::FromUTF8(text);
  out.Replace("&", "&&");
  return out;
}

}  // namespace

TrayIcon::TrayIcon(Application& app) : app_(app) {
  CheckUiThread();
  Bind(wxEVT_TASKBAR_LEFT_DOWN, [this](wxTaskBarIconEvent&) { app_.ShowWindow(); });
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.ShowWindow(); }, Id(TrayEntry::kShowWindow));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) {
    app_.ShowWindow();
    app_.SetPage(desktop::Page::kOverview);
    app_.RefreshShell();
  }, Id(TrayEntry::kStatus));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.actions().DetectPrinters(); }, Id(TrayEntry::kDetect));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.actions().CheckUpdate(true); }, Id(TrayEntry::kCheckUpdates));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.actions().OpenLogs(); }, Id(TrayEntry::kOpenLogs));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.HideWindow(); }, Id(TrayEntry::kClose));
  Bind(wxEVT_MENU, [this](wxCommandEvent&) { app_.Quit(); }, kQuitId);
}

void TrayIcon::Configure(const desktop::TrayMenu& menu) {
  CheckUiThread();
  menu_ = menu;
  SetIcon(EmbeddedImage(desktop::TrayIconName(menu.state)), wxString::FromUTF8(menu.tooltip));
}

wxMenu* TrayIcon::CreatePopupMenu() {
  CheckUiThread();
  auto* menu = new wxMenu;
  for (int i = 0; i < static_cast<int>(menu_.texts.size()); ++i) {
    menu->Append(Id(static_cast<TrayEntry>(i)), MenuText(menu_.texts[i]));
  }
  menu->AppendSeparator();
  menu->Append(kQuitId, "Quit");
  if (Probe* probe = app_.probe()) probe->Dialog("tray", menu_.texts[static_cast<size_t>(TrayEntry::kStatus)]);
  return menu;
}

}  // namespace calverin::ui
