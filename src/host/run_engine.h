// The service's body: builds every component in a fixed order, runs the local control
// server, the print engine and a readiness probe as tasks, tells its caller when the local
// control channel first answers, and then waits until it is told to stop or a component
// fails.
//
// Start-up order and the stage each step fails with (failure.h):
//   resolve the data paths ............ data_paths
//   create the data directories ....... data_permissions
//   take the single-instance lock ..... service_instance
//   open the service log .............. log_permissions    (failures from here on are logged)
//   cloud client ...................... cloud_client
//   renderer .......................... renderer
//   store, printer manager, engine, local control server
//   listener ended .................... local_control_listener
//   engine ended ...................... print_engine
//   no answer within the limit ........ local_control_readiness
//
// On every way out, in this order: the engine is stopped and awaited (its workers and
// journal writes are finished), a failure is logged as "service failed" with its one-line
// summary, the log is closed, and the service context is cancelled. The listener and
// readiness tasks end by themselves once it is; they are joined last, so nothing outlives
// the call.
//
// Components are built through a seam (Components): production fills in the cloud client,
// the renderer and the store; everything else defaults to the real portable component.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/log.h"
#include "diagnostics/log.h"
#include "engine/engine.h"
#include "host/instance_lock.h"
#include "ipc/server.h"
#include "printer/manager.h"
#include "storage/paths.h"

namespace calverin::host {

// How long the service waits for its own local control channel to answer.
inline constexpr std::chrono::seconds kReadinessLimit{60};
// One readiness attempt, and the pause between two.
inline constexpr std::chrono::seconds kReadinessAttempt{1};
inline constexpr std::chrono::milliseconds kReadinessPause{100};

// What the engine is built from.
struct EngineParts {
  std::shared_ptr<engine::Cloud> cloud;
  std::shared_ptr<engine::Store> store;
  std::shared_ptr<printer::Manager> printers;
  std::shared_ptr<engine::Encoder> encoder;
  std::shared_ptr<Logger> logger;
};

// The factories behind each start-up step. An absent factory means the production
// component, except for newCloud, newRenderer and newStore, which the program provides
// (they need libraries that this module does not link).
struct Components {
  // storage::DefaultPaths() from the process environment.
  std::function<Result<storage::Paths>()> paths;
  // storage::Ensure.
  std::function<Status(const storage::Paths&)> ensure;
  // LockInstance(paths.root).
  std::function<Result<std::unique_ptr<InstanceLock>>(const storage::Paths&)> lockInstance;
  // diagnostics::NewLogger(paths.logs).
  std::function<Result<diagnostics::LogHandle>(const storage::Paths&)> openLog;
  // Required.
  std::function<Result<std::shared_ptr<engine::Cloud>>()> newCloud;
  // Required; given the data root.
  std::function<Result<std::shared_ptr<engine::Encoder>>(const std::filesystem::path&)> newRenderer;
  // Required.
  std::function<std::shared_ptr<engine::Store>(const storage::Paths&)> newStore;
  // printer::Manager over printer::DefaultFactory, with empty tables, logging its printers'
  // status changes to the service log.
  std::function<std::shared_ptr<printer::Manager>()> newPrinters;
  // engine::New over the parts.
  std::function<std::shared_ptr<engine::Engine>(EngineParts)> newEngine;
  // ipc::Server with the engine as its controller.
  std::function<std::unique_ptr<ipc::Listener>(engine::Controller&, const std::string& pipeName)> newListener;
  // waitLocalControl.
  std::function<Status(const Context&, const std::string& pipeName)> readiness;
  // The local control pipe; empty means ipc::kDefaultPipeName.
  std::string pipeName;
  // Zero means kReadinessLimit.
  std::chrono::nanoseconds readinessLimit{0};
};

namespace internal {

// Runs the service until stopCtx ends (success) or a component fails (an error carrying a
// serviceFailure). `ready` is called once, when the local control channel first answers;
// never when the run ends before that.
Status runEngine(const Context& stopCtx, std::function<void()> ready,
                 const Components& components);

// Asks the local control channel for a snapshot, one second per attempt with a pause of
// 100 ms between attempts, until one succeeds (success) or ctx ends (its error).
Status waitLocalControl(const Context& ctx, const std::string& pipeName = {});

}  // namespace internal

// The production engine and local control server, as runEngine builds them by default.
std::shared_ptr<engine::Engine> NewEngine(EngineParts parts);
std::unique_ptr<ipc::Listener> NewListener(engine::Controller& controller, const std::string& pipeName,
                                           std::shared_ptr<Logger> logger = nullptr);

}  // namespace calverin::host
