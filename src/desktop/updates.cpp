/*
 * Connects the update flow to the desktop program: dialogs go through Ui::Post, texts and
 * snapshots come from AppState, and work runs on the background spawner.
 */
#include "desktop/updates.h"

#include <utility>

namespace calverin::desktop {
namespace {

// The flow's dialogs, each posted to the UI thread.
class PostedPrompts final : public update::Prompts {
 public:
  explicit PostedPrompts(Ui& ui) : ui_(ui) {}

  // The closure runs after this call has returned, so it owns copies of the texts and refers to
  // the Ui itself, not to this object.
  void ShowError(const std::string& message) override {
    ui_.Post([&ui = ui_, message] { ui.ShowError(message); });
  }
  void ShowInformation(const std::string& title, const std::string& message) override {
    ui_.Post([&ui = ui_, title, message] { ui.ShowInfo(title, message); });
  }
  // If Post drops the closure during quit, onAnswer is never called.
  void Confirm(const std::string& title, const std::string& message,
               std::function<void(bool yes)> onAnswer) override {
    ui_.Post([&ui = ui_, title, message, onAnswer = std::move(onAnswer)] {
      ui.Confirm(title, message, onAnswer);
    });
  }

 private:
  Ui& ui_;
};

// Moves the client, version and paths out of d. The lambdas keep a reference to the state, which
// must outlive the flow; each call reads it afresh, so a language change shows in the next text.
update::FlowOptions OptionsOf(Updates::Deps& d) {
  AppState& state = d.state;
  Spawn spawn = d.background.spawner();
  return update::FlowOptions{
      .client = std::move(d.client),
      .prompts = std::make_shared<PostedPrompts>(d.ui),
      .translate = [&state](std::string_view key) { return state.Translator().T(key); },
      .snapshot = [&state] { return state.CurrentSnapshot(); },
      .runInBackground = [spawn](std::function<void()> fn) {
        spawn([fn = std::move(fn)](const Context&) { fn(); });
      },
      .appVersion = std::move(d.appVersion),
      .updaterPath = std::move(d.updaterPath),
      .downloadDir = std::move(d.downloadDir),
      .lifetime = d.background.context(),
      .clock = nullptr,
      .jitterMinutes = {},
  };
}

}  // namespace

Updates::Updates(Deps deps) : background_(deps.background), flow_(OptionsOf(deps)) {}

// The returned function holds this object's address. It ignores the context and Ui passed to it,
// because the flow already has its own lifetime and prompts.
UpdateCheck Updates::Check() {
  return [this](const Context&, bool manual, Ui&) { flow_.checkUpdate(manual); };
}

void Updates::StartSchedule() {
  background_.Start([this](const Context& ctx) { flow_.updateSchedule(ctx); });
}

}  // namespace calverin::desktop
