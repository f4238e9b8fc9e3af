#include "ui/application.h"

#include <wx/config.h>
#include <wx/image.h>

#include "calverin/build_settings.h"
#include "desktop/poller.h"
#include "desktop/tray.h"
#include "desktop/diagnostics_archive.h"
#include "ui/dialogs.h"
#include "ui/preferences.h"
#include "ui/shell.h"
#include "ui/single_instance.h"
#include "ui/startup_error.h"
#include "ui/toolkit.h"
#include "ui/tray.h"
#include "ui/widgets.h"
#include "update/checker.h"
#include "update/paths.h"

namespace calverin::ui {
namespace {

// What the program's run came to, kept outside the application object, which wxWidgets
// deletes before Run returns.
struct Outcome {
  bool failed = false;    // a failure was shown in the start-up error box
  bool handedOver = false;  // another instance runs and was asked to show itself
};
Outcome* outcome = nullptr;

// The update client of this build; none when the build has no update key or host, and
// every update action then reports that the update information could not be had.
std::shared_ptr<update::Client> MakeUpdateClient() {
  auto checker = update::NewChecker(update::DefaultManifestURL(), build::kUpdatePublicKey);
  if (!checker) return nullptr;
  return update::NewUpdateClient(std::move(*checker));
}

void Failed() {
  if (outcome != nullptr) outcome->failed = true;
  ShowStartupError(kCouldNotOpenMessage);
}

}  // namespace

Application::Application(ipc::Client& client, storage::Paths paths, RunOptions options)
    : client_(client), paths_(std::move(paths)), options_(std::move(options)) {
  SetAppName(kAppId);
}

Application::~Application() { stopTasks(); }

bool Application::OnInit() {
  try {
    instance_ = SingleInstance::Claim(options_.instanceName, [this] { ShowWindow(); });
    if (!instance_) {
      if (outcome != nullptr) outcome->handedOver = true;
      return false;
    }
    start();
    return true;
  } catch (...) {
    Failed();
    return false;
  }
}

void Application::start() {
  if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) wxImage::AddHandler(new wxPNGHandler);

  wxConfigBase::Set(OpenPreferences());
  wxString stored;
  wxConfigBase::Get()->Read(kLanguagePreference, &stored, "en");
  state_.SetLanguage(locale::Normalize(stored.utf8_string()));

  ui_ = std::make_unique<WxUi>(*this);
  actions_ = std::make_unique<desktop::Actions>(desktop::Actions::Deps{
      .client = client_,
      .state = state_,
      .ui = *ui_,
      .spawn = background_.spawner(),
      .logs = paths_.logs,
      .exporter = desktop::WriteDiagnosticsArchive,
      .clock = SystemClock(),
  });
  updates_ = std::make_unique<desktop::Updates>(desktop::Updates::Deps{
      .client = MakeUpdateClient(),
      .state = state_,
      .ui = *ui_,
      .background = background_,
      .appVersion = std::string(build::kVersion),
      .updaterPath = update::DefaultUpdaterPath().value_or(std::filesystem::path()),
      .downloadDir = update::UserUpdateDirectory(),
  });
  actions_->SetUpdateCheck(updates_->Check());
  updates_->StartSchedule();
  notices_.emplace(SystemClock());
  state_.SetOnChange([this] {
    ui_->Post([this] {
      RefreshContent();
      ConfigureTray();
      Notify();
    });
  });

  window_ = new MainFrame(*this);
  SetTopWindow(window_);
  window_->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent& event) {
    // With a tray the window only hides; without one nothing could bring it back or end
    // the program, so closing it quits.
    if (desk_ != nullptr && event.CanVeto()) {
      event.Veto();
      HideWindow();
    } else {
      Quit();
    }
  });
  RefreshShell();
  if (wxTaskBarIcon::IsAvailable()) {
    desk_ = new TrayIcon(*this);
    NotifyFromTray(desk_);
  }
  ConfigureTray();
  poller_ = std::jthread([this, ctx = background_.context()] { desktop::Poller(client_, state_).Run(ctx); });
  window_->Show();
}

int Application::OnExit() {
  stopTasks();
  delete wxConfigBase::Set(nullptr);
  return wxApp::OnExit();
}

void Application::stopTasks() {
  if (ui_) ui_->Close();
  background_.Stop();
  if (poller_.joinable()) poller_.join();
}

int Application::FilterEvent(wxEvent& event) {
  const wxEventType type = event.GetEventType();
  if (type == wxEVT_KEY_DOWN) {
    FlatButton::NoteKeyboard(true);
  } else if (type == wxEVT_LEFT_DOWN || type == wxEVT_RIGHT_DOWN) {
    FlatButton::NoteKeyboard(false);
  }
  return Event_Skip;
}

bool Application::OnExceptionInMainLoop() {
  Failed();
  return false;
}

void Application::OnUnhandledException() { Failed(); }

void Application::RefreshShell() {
  if (window_ != nullptr && !quitting_) window_->RefreshShell();
}

void Application::RefreshContent() {
  if (window_ != nullptr && !quitting_) window_->RefreshContent();
}

void Application::ConfigureTray() {
  if (desk_ == nullptr || quitting_) return;
  desktop::TrayMenu menu = desktop::TrayModel(state_.CurrentSnapshot(), state_.Translator());
  if (menu == trayShown_) return;  // the same icon and texts: nothing to redo
  desk_->Configure(menu);
  trayShown_ = std::move(menu);
}

void Application::Notify() {
  if (quitting_ || !notices_) return;
  for (const auto& notice : notices_->Update(state_.CurrentSnapshot(), state_.Translator())) {
    ui_->Notify(notice.title, notice.message);
  }
}

void Application::ShowWindow() {
  if (window_ == nullptr || quitting_) return;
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
  quitting_ = true;
  stopTasks();
  if (desk_ != nullptr) {
    NotifyFromTray(nullptr);
    desk_->RemoveIcon();
    desk_->Destroy();
    desk_ = nullptr;
  }
  if (window_ != nullptr) {
    window_->Destroy();
    window_ = nullptr;
  }
  ExitMainLoop();
}

void Application::ChangeLanguage(const std::string& optionText) {
  const auto code = desktop::LanguageChoice(optionText, state_.LangCode());
  if (!code) return;
  state_.SetLanguage(*code);
  wxConfigBase::Get()->Write(kLanguagePreference, wxString::FromUTF8(*code));
  wxConfigBase::Get()->Flush();
  // The select box that asked is part of the shell being rebuilt: leave its handler first.
  CallAfter([this] { RefreshShell(); });
}

void Application::PairPressed() {
  const auto check = desktop::CheckPairCode(window_->PairCodeText(), state_.Translator());
  if (check.error) {
    ui_->ShowError(*check.error);
    return;
  }
  actions_->Pair(check.code);
}

void Application::ShowPaired() {
  window_->ClearPairCode();
  page_ = desktop::Page::kPrinters;
  RefreshShell();
}

int Run(ipc::Client& client, const storage::Paths& paths, RunOptions options, int argc, char** argv) {
  Outcome result;
  outcome = &result;
  int status = 0;
  try {
    wxApp::SetInstance(new Application(client, paths, std::move(options)));
    status = wxEntry(argc, argv);
  } catch (...) {
    Failed();
  }
  outcome = nullptr;
  return result.failed || result.handedOver ? 0 : status;
}

}  // namespace calverin::ui
