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

// One service run as Execute drives it: the run task, the start limit and progress
// checkpoints, and the change requests, all woken through one notifier.
class ServiceRun {
 public:
  ServiceRun(ChangeRequests& requests, StatusSink& status, Clock& clock)
      : requests_(requests), status_(status), clock_(clock), wake_(requests.wake) {}

  ~ServiceRun() {
    if (startTimer_) startTimer_->Stop();
    if (progress_) progress_->Stop();
    root_.cancel();
  }

  // Sends the first start-pending status and starts the run task. The timers exist before
  // the first status goes out, so whoever watches the statuses can count on them.
  void start(const windowsService::StartFunc& startFn, std::chrono::nanoseconds limit,
             std::shared_ptr<std::atomic<bool>> active) {
    startTimer_ = clock_.NewTimer(limit, wake_);
    progress_ = clock_.NewTicker(kProgressPeriod, wake_);
    send(startPending(1));
    // The run task owns everything it touches: it may outlive Execute after a timeout.
    active->store(true);
    std::jthread([startFn, ctx = root_.ctx, ready = readyFlag_, results = results_, wake = wake_, active] {
      Status r = startFn(ctx, [ready, wake] {
        ready->store(true);
        wake->Notify();
      });
      results->TryPush(std::move(r));
      active->store(false);
    }).detach();
  }

  // Waits for the run's outcome: it ends or fails, a stop request ends it, the control
  // channel closes, or the start limit passes before readiness. Meanwhile it reports
  // readiness, start progress and answers interrogations.
  Status loop() {
    for (;;) {
      if (!ready_ && readyFlag_->load()) {
        ready_ = true;
        startTimer_->Stop();
        progress_->Stop();
        send({ServiceState::kRunning, kAcceptStop | kAcceptShutdown, 0, 0});
        continue;
      }
      if (auto r = results_->TryPop()) {
        // The run flags readiness before it can end, but it may have done both since the
        // flag was looked at above: look again before calling the start incomplete.
        if (*r && !ready_ && !readyFlag_->load()) {
          return Err(internal::newServiceFailure(kStageStartupIncomplete,
                                       Error("exited before local control readiness")));
        }
        return std::move(*r);
      }
      if (auto request = requests_.queue.TryPop()) {
        if (*request == ChangeRequest::kStop || *request == ChangeRequest::kShutdown) return stop();
        if (*request == ChangeRequest::kInterrogate) status_.Send(current_);
        continue;
      }
      if (requests_.queue.Closed()) {
        return Err(internal::newServiceFailure(kStageControlClosed, Error("control channel closed")));
      }
      if (!ready_ && startTimer_->TryTake()) {
        return Err(internal::newServiceFailure(kStageStartupTimeout, Error::DeadlineExceeded()));
      }
      if (!ready_ && progress_->TryTake()) {
        send(startPending(current_.checkpoint + 1));
        continue;
      }
      wake_->Wait();
    }
  }

 private:
  // A stop or shutdown request: stop pending until the run returns or the stop limit
  // passes, answering interrogations meanwhile.
  Status stop() {
    startTimer_->Stop();
    progress_->Stop();
    auto stopTimer = clock_.NewTimer(kStopWait, wake_);
    send({ServiceState::kStopPending, 0, 0, kPendingWaitHintMs});
    root_.cancel();
    for (;;) {
      if (auto r = results_->TryPop()) return std::move(*r);
      if (stopTimer->TryTake()) {
        return Err(internal::newServiceFailure(kStageShutdownTimeout, Error::DeadlineExceeded()));
      }
      if (auto more = requests_.queue.TryPop()) {
        if (*more == ChangeRequest::kInterrogate) status_.Send(current_);
        continue;
      }
      wake_->Wait();
    }
  }

  void send(const ServiceStatus& next) {
    current_ = next;
    status_.Send(current_);
  }

  ChangeRequests& requests_;
  StatusSink& status_;
  Clock& clock_;
  const std::shared_ptr<Notifier> wake_;
  const ContextWithCancel root_ = WithCancel(Context::Background());
  // Set by the run task once the local control channel answers.
  const std::shared_ptr<std::atomic<bool>> readyFlag_ = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<BoundedQueue<Status>> results_ = std::make_shared<BoundedQueue<Status>>(1, wake_);
  std::unique_ptr<Ticker> startTimer_;
  std::unique_ptr<Ticker> progress_;
  ServiceStatus current_;
  bool ready_ = false;
};

}  // namespace

std::pair<bool, uint32_t> windowsService::Execute(const std::vector<std::string>& /*args*/,
                                                  ChangeRequests& requests, StatusSink& status) {
  StartFunc startFn = start;
  if (!startFn) {
    startFn = [components = components](const Context& ctx, std::function<void()> ready) {
      return internal::runEngine(ctx, std::move(ready), components);
    };
  }
  const auto limit = startTimeout > 0ns ? startTimeout : std::chrono::nanoseconds(kStartTimeout);
  Status outcome = OkStatus();
  {
    ServiceRun run(requests, status, clock ? *clock : SystemClock());
    run.start(startFn, limit, runActive_);
    outcome = run.loop();
  }
  // A cancellation is how a stopped run ends; every other failure is reported once.
  if (!outcome && !IsCancelled(outcome.error())) {
    (report ? report : internal::reportServiceFailure)(outcome.error());
    return {true, 1};
  }
  return {false, 0};
}

void internal::reportFailureTo(EventLog& log, const Error& err, std::FILE* fallback) {
  const std::string summary = internal::failureSummary(err);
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
