/*
 * Wires the desktop core together and runs it. A changed snapshot in the shared state fires a
 * callback that posts a refresh, then notifications, to the UI thread. Destruction stops the tasks
 * first, while the members they use still exist.
 */
#include "desktop/program.h"

#include "desktop/poller.h"

namespace calverin::desktop {

Program::Program(ProgramDeps deps, Ui& ui) : deps_(std::move(deps)), ui_(ui), notices_(deps_.clock) {
  actions_ = std::make_unique<Actions>(Actions::Deps{
      .client = deps_.client,
      .state = state_,
      .ui = ui_,
      .spawn = background_.spawner(),
      .logs = deps_.logs,
      .exporter = deps_.exporter,
      .clock = deps_.clock,
  });
  updates_ = std::make_unique<Updates>(Updates::Deps{
      .client = deps_.updates,
      .state = state_,
      .ui = ui_,
      .background = background_,
      .appVersion = deps_.appVersion,
      .updaterPath = deps_.updaterPath,
      .downloadDir = deps_.downloadDir,
  });
  actions_->SetUpdateCheck(updates_->Check());
}

Program::~Program() { Stop(); }

void Program::Start(std::function<void()> refresh) {
  updates_->StartSchedule();
  // Set before the poller starts, so the first change it stores already reaches the UI.
  state_.SetOnChange([this, refresh = std::move(refresh)] {
    ui_.Post([this, refresh] {
      refresh();
      notify();
    });
  });
  poller_ = std::jthread([this, ctx = background_.context()] {
    Poller(deps_.client, state_, deps_.clock).Run(ctx);
  });
}

void Program::Stop() {
  // Set first, so a notify() already queued on the UI thread stays quiet; a queued refresh still
  // runs.
  stopped_ = true;
  background_.Stop();
  if (poller_.joinable()) poller_.join();
}

void Program::notify() {
  if (stopped_) return;
  for (const auto& notice : notices_.Update(state_.CurrentSnapshot(), state_.Translator())) {
    ui_.Notify(notice.title, notice.message);
  }
}

}  // namespace calverin::desktop
