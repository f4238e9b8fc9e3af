// How a failed service run is named and summarised.
//
// Every failure of the service leaves start-up as an error carrying a serviceFailure: the
// stage at which it happened and the underlying cause, kept whole and inspectable, so the
// service manager glue can tell the operator where it broke in one line.
//
// Thread-safety: everything here is a pure function of immutable values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin::host {

// Stages of start-up and run (runEngine).
inline constexpr std::string_view kStageDataPaths = "data_paths";
inline constexpr std::string_view kStageDataPermissions = "data_permissions";
inline constexpr std::string_view kStageServiceInstance = "service_instance";
inline constexpr std::string_view kStageLogPermissions = "log_permissions";
inline constexpr std::string_view kStageCloudClient = "cloud_client";
inline constexpr std::string_view kStageRenderer = "renderer";
inline constexpr std::string_view kStageListener = "local_control_listener";
inline constexpr std::string_view kStagePrintEngine = "print_engine";
inline constexpr std::string_view kStageReadiness = "local_control_readiness";
// Stages of the service manager protocol (windowsService::Execute).
inline constexpr std::string_view kStageStartupTimeout = "startup_timeout";
inline constexpr std::string_view kStageShutdownTimeout = "shutdown_timeout";
inline constexpr std::string_view kStageControlClosed = "service_control_closed";
inline constexpr std::string_view kStageStartupIncomplete = "startup_incomplete";
// What the summary names when no stage is known.
inline constexpr std::string_view kStageServiceHost = "service_host";

// The cause of a component that ended without an error of its own.
inline constexpr std::string_view kStoppedUnexpectedly = "component stopped unexpectedly";

// The detail that names the stage; found with As<serviceFailure>() through any wrapping.
class serviceFailure : public ErrorDetail {
 public:
  explicit serviceFailure(std::string stage) : stage(std::move(stage)) {}
  std::string stage;
};

namespace internal {

// "<stage>: <cause>", with the cause inspectable (IsCancelled, SystemCode, ... look through
// it). A missing cause becomes "component stopped unexpectedly".
Error newServiceFailure(std::string_view stage, std::optional<Error> cause);

// The stage of the first serviceFailure in the chain, or "service_host".
std::string failureStage(const Error& err);

// The operator's one line about a failed run:
// "Calverin Print Agent <version>: stage=<stage> os_error=<code>; see
// ProgramData\Calverin\PrintAgent\logs", with the first stage in the chain (or
// "service_host") and the first operating-system error code in it (or 0).
std::string failureSummary(const Error& err);

}  // namespace internal

}  // namespace calverin::host
