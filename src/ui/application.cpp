/*
 * Starts, runs and ends the desktop program around one event loop. Run hands the application to
 * wxEntry, which calls OnInit; that claims the instance name, and start() then builds the program,
 * the window and the tray. From then on the program's callback refreshes the content and the tray
 * from stored state. Quit stops the tasks before it destroys the tray and the window, and the
 * refresh methods test the pointers and quitting_ so that late calls do nothing.
 */
#include "ui/application.h"

#include <wx/config.h>
#include <wx/image.h>

#include "desktop/tray.h"
#include "ui/dialogs.h"
#include "ui/preferences.h"
#include "ui/shell.h"
#include "ui/single_instance.h"
#include "ui/startup_error.h"
#include "ui/toolkit.h"
#include "ui/tray.h"
#include "ui/widgets.h"

namespace calverin::ui {
namespace {

// Takes the outcome as a parameter because Run also needs it where no application may exist. The
// flag is set first, so the failure is recorded before the box blocks.
void showFailure(desktop::RunOutcome& outcome) {
  outcome.failed = true;
  ShowStartupError(kCouldNotOpenMessage);
}

}  // namespace

Application::Application(ipc::Client& client, storage::Paths paths, RunOptions options,
                         desktop::RunOutcome& outcome)
    : client_(client), paths_(std::move(paths)), options_(std::move(options)), outcome_(outcome) {
  SetAppName(kAppId);
}

// wxWidgets does not call OnExit after OnInit has returned false, so a failed start is stopped
// here.
Application::~Application() { stopTasks(); }

bool Application::OnInit() {
  try {
    // Claimed before anything is built, so a second start opens no window. A request that arrives
    // before start() has made the window is ignored by ShowWindow.
    instance_ = SingleInstance::Claim(options_.instanceName, [this] { ShowWindow(); });
    if (!instance_) {
      outcome_.handedOver = true;
      return false;
    }
    start();
    return true;
  } catch (...) {
    failed();
    return false;
  }
}

void Application::failed() { showFailure(outcome_); }

void Application::start() {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);

  // The preferences come first because the stored language must be set before the window builds
  // its texts; "en" applies when none is stored.
  wxConfigBase::Set(OpenPreferences());
  wxString stored;
  wxConfigBase::Get()->Read(kLanguagePreference, &stored, "en");

  ui_ = std::make_unique<WxUi>(*this);
  program_ = std::make_unique<desktop::Program>(desktop::ProductionDeps(client_, paths_), *ui_);
  program_->state().SetLanguage(locale::Normalize(stored.utf8_string()));

  // wxWidgets manages the frame's lifetime, so the pointer is plain and Quit ends it with Destroy.
  window_ = new MainFrame(*this);
  SetTopWindow(window_);
  window_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    // With a tray the window only hides; without one nothing could bring it back or end
    // the program, so closing it quits.
    if (desk_ != nullptr && event.CanVeto()) {
      event.Veto();
      HideWindow();
    } else {
      // A forced close that cannot be vetoed also comes here, even with a tray.
      Quit();
    }
  });
  RefreshShell();
  if (wxTaskBarIcon::IsAvailable()) {
    desk_ = new TrayIcon(*this);
    NotifyFromTray(desk_);
  }
  ConfigureTray();
  program_->Start([this] {
    RefreshContent();
    ConfigureTray();
  });
  window_->Show();
}

int Application::OnExit() {
  stopTasks();
  // Set returns the previous configuration object, which now belongs to the caller.
  delete wxConfigBase::Set(nullptr);
  return wxApp::OnExit();
}

void Application::stopTasks() {
  // Closing first drops whatever the tasks post while Stop runs. Quit, OnExit and the destructor
  // all call this, so both calls get repeated.
  if (ui_) ui_->Close();
  if (program_) program_->Stop();
}

int Application::FilterEvent(wxEvent& event) {
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_KEY_DOWN) {
    FlatButton::NoteKeyboard(true);
  } else if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN) {
    FlatButton::NoteKeyboard(false);
  }
  // Event_Skip lets the event continue as usual; the filter merely notes whether the keyboard or
  // the mouse was used last.
  return Event_Skip;
}

bool Application::OnExceptionInMainLoop() {
  failed();
  // False makes wxWidgets leave the main loop.
  return false;
}

void Application::OnUnhandledException() { failed(); }

void Application::RefreshShell() {
  if (window_ != nullptr && !quitting_) window_->RefreshShell();
}

void Application::RefreshContent() {
  if (window_ != nullptr && !quitting_) window_->RefreshContent();
}

void Application::ConfigureTray() {
  if (desk_ == nullptr || quitting_) return;
  desktop::TrayMenu menu = desktop::TrayModel(state().CurrentSnapshot(), state().Translator());
  if (menu == trayShown_) return;  // the same icon and texts: nothing to redo
  desk_->Configure(menu);
  // Recorded after Configure, so if that throws, the next refresh tries again.
  trayShown_ = std::move(menu);
}

void Application::ShowWindow() {
  if (window_ == nullptr || quitting_) return;
  // Show handles a hidden window, Iconize(false) a minimised one and Raise a covered one.
  window_->Show();
  window_->Iconize(false);
  window_->Raise();
  window_->SetFocus();
}

void Application::HideWindow() {
  if (window_ != nullptr) window_->Hide();
}

void Application::Quit() {
  if (quitting_) return;
  // Set before the teardown, so a nested call returns at once and refreshes stop.
  quitting_ = true;
  stopTasks();
  if (desk_ != nullptr) {
    // Notifications must let go of the icon before it is destroyed.
    NotifyFromTray(nullptr);
    desk_->RemoveIcon();
    desk_->Destroy();
    desk_ = nullptr;
  }
  if (window_ != nullptr) {
    // Destroy deletes a frame later, from the event loop, which is why Quit may run inside the
    // window's own close handler.
    window_->Destroy();
    window_ = nullptr;
  }
  ExitMainLoop();
}

void Application::ChangeLanguage(const std::string& optionText) {
  const auto code = desktop::LanguageChoice(optionText, state().LangCode());
  if (!code) return;
  state().SetLanguage(*code);
  wxConfigBase::Get()->Write(kLanguagePreference, wxString::FromUTF8(*code));
  // Written out now, so the choice survives a program that does not end normally.
  wxConfigBase::Get()->Flush();
  // The select box that asked is part of the shell being rebuilt: leave its handler first.
  CallAfter([this] { RefreshShell(); });
}

void Application::PairPressed() {
  const auto check = desktop::CheckPairCode(window_->PairCodeText(), state().Translator());
  if (check.error) {
    ui_->ShowError(*check.error);
    return;
  }
  actions().Pair(check.code);
}

void Application::ShowPaired() {
  window_->ClearPairCode();
  page_ = desktop::Page::kPrinters;
  RefreshShell();
}

int Run(ipc::Client& client, const storage::Paths& paths, RunOptions options, int argc, char** argv) {
  desktop::RunOutcome outcome;
  int status = 0;
  try {
    // Set before wxEntry, which then uses this object and deletes it at the end; the outcome lives
    // in this function and can still be read afterwards.
    wxApp::SetInstance(new Application(client, paths, std::move(options), outcome));
    status = wxEntry(argc, argv);
  } catch (...) {
    showFailure(outcome);
  }
  return outcome.ExitStatus(status);
}

}  // namespace calverin::ui
