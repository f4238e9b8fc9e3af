// The desktop program's application: one per process. It owns the toolkit-free program
// (desktop/program.h), the main window and the tray, and runs the event loop.
//
// The UI thread (the main thread) alone touches widgets: the poller and the background
// tasks only store snapshots (AppState) and post work through WxUi::Post.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <wx/app.h>

#include "desktop/pages.h"
#include "desktop/program.h"
#include "desktop/tray.h"
#include "ipc/client.h"
#include "storage/paths.h"

namespace calverin::ui {

class MainFrame;
class Probe;
class SingleInstance;
class TrayIcon;
class WxUi;

inline constexpr const char* kAppId = "com.calverin.printagent";
inline constexpr const char* kLanguagePreference = "interface-language";

struct RunOptions {
  // Which running instance a second start hands over to (one per service it talks to).
  std::string instanceName = kAppId;
  // A test build's window reporter; none in the program.
  Probe* probe = nullptr;
};

class Application : public wxApp {
 public:
  // `outcome` outlives the application and receives what the run came to.
  Application(ipc::Client& client, storage::Paths paths, RunOptions options, desktop::RunOutcome& outcome);
  ~Application() override;

  bool OnInit() override;
  int OnExit() override;
  bool OnExceptionInMainLoop() override;
  int FilterEvent(wxEvent& event) override;
  void OnUnhandledException() override;

  // The program's state and actions, from OnInit on.
  desktop::AppState& state() { return program_->state(); }
  desktop::Actions& actions() { return program_->actions(); }
  desktop::Page page() const { return page_; }
  void SetPage(desktop::Page page) { page_ = page; }
  MainFrame* window() const { return window_; }
  Probe* probe() const { return options_.probe; }

  void RefreshShell();
  void RefreshContent();
  // Picks the tray state and menu from the stored snapshot (nothing without a tray).
  void ConfigureTray();
  void ShowWindow();
  void HideWindow();
  // Ends the program: the tray's quit entry, or closing the window where there is no tray.
  void Quit();

  // The settings page's language select box chose the option with this text.
  void ChangeLanguage(const std::string& optionText);
  // The pairing page's button: checks the code and starts pairing.
  void PairPressed();
  // After a successful pairing: clear the code, show the printers page.
  void ShowPaired();

 private:
  void start();
  void stopTasks();
  // Shows a failure in the start-up error box; the program then ends normally.
  void failed();

  ipc::Client& client_;
  storage::Paths paths_;
  RunOptions options_;
  desktop::RunOutcome& outcome_;
  std::unique_ptr<WxUi> ui_;
  std::unique_ptr<desktop::Program> program_;  // after ui_, which it uses
  std::unique_ptr<SingleInstance> instance_;
  desktop::Page page_ = desktop::Page::kOverview;
  MainFrame* window_ = nullptr;
  TrayIcon* desk_ = nullptr;  // none where the platform offers no tray
  std::optional<desktop::TrayMenu> trayShown_;  // what the tray shows now
  bool quitting_ = false;
};

// Builds the application and runs the event loop on the calling (main) thread; returns the
// program's exit status when the application quits. A failure that escapes the event loop
// shows the start-up error box and ends the program normally.
int Run(ipc::Client& client, const storage::Paths& paths, RunOptions options, int argc, char** argv);

}  // namespace calverin::ui
