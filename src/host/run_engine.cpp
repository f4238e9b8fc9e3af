#include "host/run_engine.h"

#include <optional>
#include <thread>
#include <utility>

#include "calverin/build_settings.h"
#include "core/bounded_queue.h"
#include "core/notifier.h"
#include "host/failure.h"
#include "ipc/client.h"

namespace calverin::host {
namespace {

using namespace std::chrono_literals;

std::unexpected<Error> fail(std::string_view stage, std::optional<Error> cause) {
  return Err(internal::newServiceFailure(stage, std::move(cause)));
}

std::optional<Error> errorOf(const Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

// One run of the service: its components, its three tasks and their result queues. The
// tasks reference this object, so every one of them is joined before it goes away.
class EngineRun {
 public:
  EngineRun(const Context& stopCtx, const Components& components)
      : c_(components), svc_(WithCancel(stopCtx)) {
    stopped_ = svc_.ctx.OnDone([wake = wake_] { wake->Notify(); });
  }

  ~EngineRun() {
    svc_.cancel();
    for (auto* task : {&engineTask_, &listenerTask_, &readinessTask_}) {
      if (task->joinable()) task->join();
    }
  }

  // Start-up and the waits, up to the outcome of the run.
  Status serve(const std::function<void()>& ready) {
    if (auto built = build(); !built) return built;
    startTasks();

    // Serving, not yet ready. The stop request is looked at first: the tasks end only
    // because it came, so their results never hide it.
    for (;;) {
      if (svc_.ctx.Done()) return OkStatus();
      if (auto r = listenerResults_->TryPop()) return fail(kStageListener, errorOf(*r));
      if (auto r = engineResults_->TryPop()) return fail(kStagePrintEngine, errorOf(*r));
      if (auto r = readinessResults_->TryPop()) {
        if (!*r) return fail(kStageReadiness, r->error());
        break;
      }
      wake_->Wait();
    }

    log_->logger->Info("service ready", {{"version", build::kVersion}});
    if (ready) ready();

    for (;;) {
      if (svc_.ctx.Done()) {
        // The engine stops because the context ended; its own result is the run's.
        auto r = engineResults_->Pop();
        if (!r || *r) return OkStatus();
        return fail(kStagePrintEngine, r->error());
      }
      if (auto r = listenerResults_->TryPop()) {
        if (*r || IsCancelled(r->error())) return OkStatus();
        return fail(kStageListener, r->error());
      }
      if (auto r = engineResults_->TryPop()) {
        if (*r) return OkStatus();
        return fail(kStagePrintEngine, r->error());
      }
      wake_->Wait();
    }
  }

  // The exit steps, in order.
  void finish(const Status& result) {
    // The engine's workers drain and its journal writes end before anything else closes.
    if (engineTask_.joinable()) {
      svc_.cancel();
      engineTask_.join();
    }
    if (log_) {
      if (!result) {
        log_->logger->Error("service failed", {{"diagnostic", internal::failureSummary(result.error())},
                                               {"error", result.error()}});
      } else {
        log_->logger->Info("service stopped", {{"version", build::kVersion}});
      }
      // The last record is written; a failing close has nowhere left to be reported.
      if (log_->closer) (void)log_->closer->Close();
    }
    svc_.cancel();
    for (auto* task : {&listenerTask_, &readinessTask_}) {
      if (task->joinable()) task->join();
    }
  }

 private:
  Status build() {
    auto paths = c_.paths ? c_.paths() : storage::DefaultPaths();
    if (!paths) return fail(kStageDataPaths, paths.error());
    if (auto made = c_.ensure ? c_.ensure(*paths) : storage::Ensure(*paths); !made) {
      return fail(kStageDataPermissions, made.error());
    }
    // Before anything that reads the journal: a second service must not settle the jobs
    // that the running one has in flight.
    auto lock = c_.lockInstance ? c_.lockInstance(*paths) : LockInstance(paths->root);
    if (!lock) return fail(kStageServiceInstance, lock.error());
    lock_ = std::move(*lock);

    auto log = c_.openLog ? c_.openLog(*paths) : diagnostics::NewLogger(paths->logs);
    if (!log) return fail(kStageLogPermissions, log.error());
    log_ = std::move(*log);
    if (!log_->logger) log_->logger = NullLogger();
    log_->logger->Info("service starting", {{"version", build::kVersion}});

    if (!c_.newCloud) return fail(kStageCloudClient, Error("no cloud client is wired in"));
    auto cloud = c_.newCloud();
    if (!cloud) return fail(kStageCloudClient, cloud.error());
    if (!c_.newRenderer) return fail(kStageRenderer, Error("no renderer is wired in"));
    auto renderer = c_.newRenderer(paths->root);
    if (!renderer) return fail(kStageRenderer, renderer.error());
    if (!c_.newStore) return Err("no protected store is wired in");
    auto store = c_.newStore(*paths);
    auto printers = c_.newPrinters ? c_.newPrinters()
                                   : std::make_shared<printer::Manager>(std::make_shared<printer::DefaultFactory>(),
                                                                        SystemClock(), log_->logger);

    EngineParts parts{std::move(*cloud), std::move(store), std::move(printers),
                      std::move(*renderer), log_->logger};
    engine_ = c_.newEngine ? c_.newEngine(std::move(parts)) : NewEngine(std::move(parts));
    listener_ = c_.newListener ? c_.newListener(*engine_, c_.pipeName)
                               : NewListener(*engine_, c_.pipeName, log_->logger);
    return OkStatus();
  }

  // Each task delivers its one result to its own queue of capacity 1, which never blocks.
  void startTasks() {
    // The control channel opens once the engine knows its state, so the first answer anyone
    // gets (the readiness probe's included) is a true snapshot.
    listenerTask_ = std::jthread([this] {
      Status known = engine_->WaitStateKnown(svc_.ctx);
      listenerResults_->TryPush(known ? listener_->Serve(svc_.ctx) : std::move(known));
    });
    engineTask_ = std::jthread([this] { engineResults_->TryPush(engine_->Run(svc_.ctx)); });
    readinessTask_ = std::jthread([this] {
      const auto limit = c_.readinessLimit > 0ns ? c_.readinessLimit : kReadinessLimit;
      auto limited = WithTimeout(svc_.ctx, std::chrono::duration_cast<SteadyClock::duration>(limit));
      Status r = c_.readiness ? c_.readiness(limited.ctx, c_.pipeName)
                              : internal::waitLocalControl(limited.ctx, c_.pipeName);
      limited.cancel();
      readinessResults_->TryPush(std::move(r));
    });
  }

  const Components& c_;
  // Declared first so it goes last: released only after every task has ended.
  std::unique_ptr<InstanceLock> lock_;
  ContextWithCancel svc_;
  const std::shared_ptr<Notifier> wake_ = std::make_shared<Notifier>();
  DoneRegistration stopped_;
  std::optional<diagnostics::LogHandle> log_;
  std::shared_ptr<engine::Engine> engine_;
  std::unique_ptr<ipc::Listener> listener_;
  const std::shared_ptr<BoundedQueue<Status>> listenerResults_ =
      std::make_shared<BoundedQueue<Status>>(1, wake_);
  const std::shared_ptr<BoundedQueue<Status>> engineResults_ =
      std::make_shared<BoundedQueue<Status>>(1, wake_);
  const std::shared_ptr<BoundedQueue<Status>> readinessResults_ =
      std::make_shared<BoundedQueue<Status>>(1, wake_);
  std::jthread listenerTask_;
  std::jthread engineTask_;
  std::jthread readinessTask_;
};

}  // namespace

Status internal::runEngine(const Context& stopCtx, std::function<void()> ready, const Components& components) {
  EngineRun run(stopCtx, components);
  Status result = run.serve(ready);
  run.finish(result);
  return result;
}

std::shared_ptr<engine::Engine> NewEngine(EngineParts parts) {
  return engine::New(std::move(parts.cloud), std::move(parts.store), std::move(parts.printers),
                     std::move(parts.encoder), std::move(parts.logger));
}

std::unique_ptr<ipc::Listener> NewListener(engine::Controller& controller, const std::string& pipeName,
                                           std::shared_ptr<Logger> logger) {
  return std::make_unique<ipc::Server>(controller, pipeName, ipc::ServerOptions{.logger = std::move(logger)});
}

Status internal::waitLocalControl(const Context& ctx, const std::string& pipeName) {
  ipc::PipeClient client(pipeName);
  ipc::Request request;
  request.action = std::string(ipc::kActionSnapshot);
  for (;;) {
    auto attempt = WithTimeout(ctx, kReadinessAttempt);
    const bool answered = client.Call(attempt.ctx, request).ok();
    attempt.cancel();
    if (answered) return OkStatus();
    if (!ctx.Sleep(kReadinessPause)) return Err(*ctx.Err());
  }
}

}  // namespace calverin::host
