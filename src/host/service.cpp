#include "host/service.h"

#include <optional>
#include <thread>

#include <fmt/format.h>

#include "host/failure.h"

namespace calverin::host {
namespace {

using namespace std::chrono_literals;

ServiceStatus startPending(uint32_t checkpoint) {
  return {ServiceState::kStartPending, 0, checkpoint, kPendingWaitHintMs};
}

}  // namespace

std::pair<bool, uint32_t> windowsService::Execute(const std::vector<std::string>& /*args*/,
                                                  ChangeRequests& requests, StatusSink& status) {
  StartFunc startFn = start;
  if (!startFn) {
    startFn = [components = components](const Context& ctx, std::function<void()> ready) {
      return runEngine(ctx, std::move(ready), components);
    };
  }
  auto reportFn = report ? report : reportServiceFailure;
  const auto limit = startTimeout > 0ns ? startTimeout : std::chrono::nanoseconds(kStartTimeout);
  Clock& clk = clock ? *clock : SystemClock();
  auto root = WithCancel(Context::Background());
  const std::shared_ptr<Notifier> wake = requests.wake;

  auto readySignal = std::make_shared<std::atomic<bool>>(false);
  auto results = std::make_shared<BoundedQueue<Status>>(1, wake);

  // The timers exist before the first status goes out, so whoever watches the statuses
  // can count on them.
  auto startTimer = clk.NewTimer(limit, wake);
  auto progress = clk.NewTicker(kProgressPeriod, wake);
  ServiceStatus current = startPending(1);
  status.Send(current);

  // The run task owns everything it touches: it may outlive this call after a timeout.
  runActive_->store(true);
  std::jthread([startFn, ctx = root.ctx, readySignal, results, wake, active = runActive_] {
    Status r = startFn(ctx, [readySignal, wake] {
      readySignal->store(true);
      wake->Notify();
    });
    results->TryPush(std::move(r));
    active->store(false);
  }).detach();

  bool ready = false;
  std::optional<Status> outcome;
  while (!outcome) {
    if (!ready && readySignal->load()) {
      ready = true;
      startTimer->Stop();
      progress->Stop();
      current = {ServiceState::kRunning, kAcceptStop | kAcceptShutdown, 0, 0};
      status.Send(current);
      continue;
    }
    if (auto r = results->TryPop()) {
      if (*r && !ready) {
        outcome = Err(newServiceFailure(kStageStartupIncomplete,
                                        Error("exited before local control readiness")));
      } else {
        outcome = std::move(*r);
      }
      break;
    }
    if (auto request = requests.queue.TryPop()) {
      if (*request == ChangeRequest::kStop || *request == ChangeRequest::kShutdown) {
        startTimer->Stop();
        progress->Stop();
        auto stopTimer = clk.NewTimer(kStopWait, wake);
        current = {ServiceState::kStopPending, 0, 0, kPendingWaitHintMs};
        status.Send(current);
        root.cancel();
        while (!outcome) {
          if (auto r = results->TryPop()) {
            outcome = std::move(*r);
          } else if (stopTimer->TryTake()) {
            outcome = Err(newServiceFailure(kStageShutdownTimeout, Error::DeadlineExceeded()));
          } else if (auto more = requests.queue.TryPop()) {
            if (*more == ChangeRequest::kInterrogate) status.Send(current);
          } else {
            wake->Wait();
          }
        }
      } else if (*request == ChangeRequest::kInterrogate) {
        status.Send(current);
      }
      continue;
    }
    if (requests.queue.Closed()) {
      outcome = Err(newServiceFailure(kStageControlClosed, Error("control channel closed")));
      break;
    }
    if (!ready && startTimer->TryTake()) {
      outcome = Err(newServiceFailure(kStageStartupTimeout, Error::DeadlineExceeded()));
      break;
    }
    if (!ready && progress->TryTake()) {
      current = startPending(current.checkpoint + 1);
      status.Send(current);
      continue;
    }
    wake->Wait();
  }

  startTimer->Stop();
  progress->Stop();
  root.cancel();
  if (!*outcome && !IsCancelled(outcome->error())) {
    reportFn(outcome->error());
    return {true, 1};
  }
  return {false, 0};
}

void reportFailureTo(EventLog& log, const Error& err, std::FILE* fallback) {
  const std::string summary = failureSummary(err);
  const bool opened = log.Open();
  if (opened && log.WriteError(summary)) {
    log.Close();
    return;
  }
  fmt::print(fallback, "{}\n", summary);
  std::fflush(fallback);
  if (opened) log.Close();
}

}  // namespace calverin::host
