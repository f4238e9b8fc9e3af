// The service program's run modes and the service manager protocol around runEngine.
//
// windowsService::Execute is the one implementation of the protocol: start pending with
// progress, running, stop pending, the start and stop limits and the exit code. A platform
// channel feeds it the service manager's change requests and carries its status updates:
//   Windows (service_windows.cpp): the Service Control Manager's dispatcher and handler,
//     SetServiceStatus, and the event log for a failed run.
//   Linux (service_systemd.cpp): systemd with Type=notify. Start-pending updates extend
//     systemd's start timeout (EXTEND_TIMEOUT_USEC), so the start limit here is the one
//     that counts; running is READY=1, stop pending STOPPING=1; SIGTERM and SIGINT are the
//     stop request; a failed run goes to the journal.
// In a console the program runs runEngine until the first interrupt or termination
// notification (Ctrl+C, Ctrl+Break, close, logoff, shutdown on Windows; SIGINT, SIGTERM,
// SIGHUP on Linux); later ones are swallowed while it stops.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/notifier.h"
#include "host/run_engine.h"

namespace calverin::host {

// The service's name with the service manager, and its event source on Windows.
inline constexpr std::string_view kServiceName = "CalverinPrintAgent";

inline constexpr std::chrono::seconds kStartTimeout{90};
inline constexpr std::chrono::seconds kProgressPeriod{10};
inline constexpr std::chrono::seconds kStopWait{30};
inline constexpr uint32_t kPendingWaitHintMs = 30000;

enum class ChangeRequest { kStop, kShutdown, kInterrogate, kOther };

// The service manager's requests, in arrival order; closed when its channel is gone.
// Execute waits on `wake`, which it also hands to its own timers.
struct ChangeRequests {
  explicit ChangeRequests(size_t capacity = 16)
      : wake(std::make_shared<Notifier>()), queue(capacity, wake) {}
  std::shared_ptr<Notifier> wake;
  BoundedQueue<ChangeRequest> queue;
};

enum class ServiceState { kStartPending, kRunning, kStopPending };

// Controls the service accepts (the same bits as the Windows constants).
inline constexpr uint32_t kAcceptStop = 0x1;
inline constexpr uint32_t kAcceptShutdown = 0x4;

struct ServiceStatus {
  ServiceState state = ServiceState::kStartPending;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t waitHintMs = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// Where Execute sends its status updates. Called on Execute's thread only.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual void Send(const ServiceStatus& status) = 0;
};

struct windowsService {
  using StartFunc = std::function<Status(const Context&, std::function<void()> ready)>;

  // Absent: runEngine with `components`.
  StartFunc start;
  // Absent: reportServiceFailure.
  std::function<void(const Error&)> report;
  // Zero: kStartTimeout.
  std::chrono::nanoseconds startTimeout{0};
  // Null: the system clock. Must outlive Execute.
  Clock* clock = nullptr;
  // What the default start runs.
  Components components;

  // Drives one service run and returns (exit code is service-specific, exit code): (true, 1)
  // after a failure, which has been reported once; (false, 0) after success or a
  // cancellation. The arguments are not used. The run task is not awaited after a start or
  // stop timeout: it may still be stopping when Execute returns (see runActive).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    ChangeRequests& requests, StatusSink& status);

  // Whether the last Execute's run task has not finished yet.
  bool runActive() const { return runActive_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> runActive_ = std::make_shared<std::atomic<bool>>(false);
};

// Where a failed service run is reported: the event log on Windows, the journal on Linux.
class EventLog {
 public:
  virtual ~EventLog() = default;
  virtual bool Open() = 0;
  // One error event; false when it could not be written.
  virtual bool WriteError(const std::string& text) = 0;
  virtual void Close() = 0;
};

namespace internal {

// Writes failureSummary(err) as one error event, or, when the log cannot be opened or
// written, as one line to `fallback`.
void reportFailureTo(EventLog& log, const Error& err, std::FILE* fallback);

// reportFailureTo the platform's log, falling back to the standard error stream.
void reportServiceFailure(const Error& err);

// Whether the service manager started this process: on Windows the parent process is the
// system directory's services.exe; on Linux systemd handed over a notification socket
// (NOTIFY_SOCKET).
Result<bool> startedByServiceManager();

}  // namespace internal

// Runs the program in the mode the process was started in (service or console) and returns
// its exit status: 0, or the service-specific exit code after a failed service run (Linux:
// the process's exit status; Windows: the service manager records it and this returns 0).
// An error: the console run failed, or the service mode could not be entered.
// On Linux it must be called before the process starts any thread, so that the stop
// signals reach only its own signal thread.
Result<int> Run(const Components& components);

}  // namespace calverin::host
