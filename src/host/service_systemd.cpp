// The service mode on Linux: systemd with Type=notify.
//
// The process counts as started by the service manager when systemd gave it a notification
// socket (NOTIFY_SOCKET). Status updates become notifications: start pending extends
// systemd's start timeout by the wait hint at every checkpoint (so our own start limit
// decides, and a start that stops making progress is still caught by systemd), running is
// READY=1 and stop pending STOPPING=1. SIGTERM (systemd's stop) and SIGINT are the stop
// request; SIGHUP asks for nothing here. A failed run is written to the journal.
#include <syslog.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "host/descriptors.h"
#include "host/service.h"
#include "host/signals.h"

namespace calverin::host {
namespace {

class NotifySink final : public StatusSink {
 public:
  void Send(const ServiceStatus& status) override {
    const unsigned long long extendUsec = static_cast<unsigned long long>(status.waitHintMs) * 1000;
    std::string message;
    switch (status.state) {
      case ServiceState::kStartPending:
        message = fmt::format("EXTEND_TIMEOUT_USEC={}\nSTATUS=Starting (checkpoint {})",
                              extendUsec, status.checkpoint);
        break;
      case ServiceState::kRunning:
        message = "READY=1\nSTATUS=Running";
        break;
      case ServiceState::kStopPending:
        message = fmt::format("STOPPING=1\nEXTEND_TIMEOUT_USEC={}\nSTATUS=Stopping", extendUsec);
        break;
    }
    // A lost notification is not worth failing the service for; systemd's own limits
    // notice a service that never reports.
    (void)sd_notify(0, message.c_str());
  }
};

class JournalLog final : public EventLog {
 public:
  // libsystemd drops a record silently when journald is not there, so its socket is looked
  // for first; without it the summary goes to the standard error stream instead.
  bool Open() override { return ::access("/run/systemd/journal/socket", W_OK) == 0; }
  bool WriteError(const std::string& text) override {
    return sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%i", LOG_ERR,
                           "SYSLOG_IDENTIFIER=%s", "calverin-print-agent-service", nullptr) == 0;
  }
  void Close() override {}
};

}  // namespace

Result<bool> internal::startedByServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && *socket != '\0';
}

void internal::reportServiceFailure(const Error& err) {
  JournalLog log;
  internal::reportFailureTo(log, err, stderr);
}

Result<int> Run(const Components& components) {
  RETURN_IF_ERROR(internal::blockStopSignals());
  // Before any thread or file exists. Failing to raise it leaves the old limit, which
  // still serves a restaurant's few printers.
  if (auto raised = RaiseDescriptorLimit(); !raised) {
    std::fprintf(stderr, "calverin-print-agent-service: %s\n", raised.error().Message().c_str());
  }
  ASSIGN_OR_RETURN(const bool asService, internal::startedByServiceManager());
  if (!asService) {
    RETURN_IF_ERROR(internal::runConsole(components));
    return 0;
  }

  ChangeRequests requests;
  windowsService service;
  service.components = components;
  NotifySink sink;
  std::pair<bool, uint32_t> outcome;
  {
    SignalWaiter waiter([&requests](StopSignal signal) {
      requests.queue.TryPush(signal == StopSignal::kHangup ? ChangeRequest::kOther
                                                           : ChangeRequest::kStop);
    });
    outcome = service.Execute({}, requests, sink);
  }
  if (service.runActive()) {
    // A start or stop that timed out left the run behind. The process ends now rather
    // than tearing down static state under it.
    std::fflush(nullptr);
    std::_Exit(static_cast<int>(outcome.second));
  }
  return static_cast<int>(outcome.second);
}

}  // namespace calverin::host
