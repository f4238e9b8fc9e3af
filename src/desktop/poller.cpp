#include "desktop/poller.h"

#include <memory>
#include <utility>

#include "core/notifier.h"

namespace calverin::desktop {

model::ServiceSnapshot DisconnectedSnapshot(model::ServiceSnapshot last,
                                            const locale::Translator& translator) {
  last.serviceOnline = false;
  last.lastError = translator.T("service_disconnected");
  return last;
}

void Poller::PollOnce(const Context& ctx) {
  auto scope = WithTimeout(ctx, kPollDeadline);
  ipc::Request request;
  request.action = std::string(ipc::kActionSnapshot);
  ipc::CallResult result = client_.Call(scope.ctx, request);
  scope.cancel();
  if (ctx.Done()) return;  // shutting down: nothing to show any more
  if (result.ok()) {
    state_.SetSnapshot(std::move(result.response.snapshot));
  } else {
    // The language is read at this moment, so a language change shows in the next text.
    state_.SetSnapshot(DisconnectedSnapshot(state_.CurrentSnapshot(), state_.Translator()));
  }
}

void Poller::Run(const Context& ctx) {
  auto wake = std::make_shared<Notifier>();
  auto ticker = clock_.NewTicker(kPollPeriod, wake);
  auto stopped = ctx.OnDone([wake] { wake->Notify(); });
  PollOnce(ctx);
  while (!ctx.Done()) {
    if (ticker->TryTake()) {
      PollOnce(ctx);
    } else {
      wake->Wait();
    }
  }
  ticker->Stop();
}

}  // namespace calverin::desktop
