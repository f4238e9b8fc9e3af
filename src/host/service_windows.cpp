// The service and console modes on Windows.
//
// Service mode: the process counts as started by the Service Control Manager when its
// parent process is the system's own services.exe, the image in the system directory (the
// SCM starts every service process itself, and only an administrator can put a program
// there). Its session is not asked: Windows runs the SCM in session 0, but other hosts of
// the service protocol (Wine) run every process in one interactive session. The dispatcher runs
// serviceMain, whose control handler turns the SCM's controls into change requests;
// Execute's status updates go out through SetServiceStatus, and serviceMain reports
// SERVICE_STOPPED with Execute's exit code when it returns.
//
// Console mode: Ctrl+C and Ctrl+Break stop the run; closing the console, logoff and
// shutdown stop it too, and their handler holds the process (Windows ends it as soon as the
// handler returns) until the run has finished or the system's own limit runs out.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/winutf.h"
#include "host/service.h"

namespace calverin::host {
namespace {

wchar_t kServiceNameW[] = L"CalverinPrintAgent";

// --- Service mode ---------------------------------------------------------------------

// The dispatcher calls serviceMain without a context of ours, so what it needs waits here.
// The change requests live as long as the process: the handler may still be called while
// the process winds down.
struct ServiceRun {
  const Components* components = nullptr;
  std::atomic<bool> runActive{false};
  std::optional<Error> startError;
};
ServiceRun g_serviceRun;
ChangeRequests& serviceRequests() {
  static auto* requests = new ChangeRequests();
  return *requests;
}

DWORD WINAPI handleControl(DWORD control, DWORD /*eventType*/, LPVOID /*eventData*/, LPVOID context) {
  auto* requests = static_cast<ChangeRequests*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      requests->queue.TryPush(ChangeRequest::kStop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      requests->queue.TryPush(ChangeRequest::kShutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      requests->queue.TryPush(ChangeRequest::kInterrogate);
      return NO_ERROR;
    default:
      requests->queue.TryPush(ChangeRequest::kOther);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

class ScmStatus final : public StatusSink {
 public:
  explicit ScmStatus(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}

  void Send(const ServiceStatus& status) override {
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    switch (status.state) {
      case ServiceState::kStartPending: s.dwCurrentState = SERVICE_START_PENDING; break;
      case ServiceState::kRunning: s.dwCurrentState = SERVICE_RUNNING; break;
      case ServiceState::kStopPending: s.dwCurrentState = SERVICE_STOP_PENDING; break;
    }
    if (status.accepts & kAcceptStop) s.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
    if (status.accepts & kAcceptShutdown) s.dwControlsAccepted |= SERVICE_ACCEPT_SHUTDOWN;
    s.dwCheckPoint = status.checkpoint;
    s.dwWaitHint = status.waitHintMs;
    ::SetServiceStatus(handle_, &s);
  }

 private:
  SERVICE_STATUS_HANDLE handle_;
};

void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  ChangeRequests& requests = serviceRequests();
  SERVICE_STATUS_HANDLE handle =
      ::RegisterServiceCtrlHandlerExW(kServiceNameW, handleControl, &requests);
  if (handle == nullptr) {
    g_serviceRun.startError = Wrap("register service control handler", LastSystemError());
    return;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(WideToUtf8(argv[i]));

  windowsService service;
  service.components = *g_serviceRun.components;
  ScmStatus status(handle);
  const auto [specific, code] = service.Execute(args, requests, status);
  g_serviceRun.runActive = service.runActive();

  SERVICE_STATUS stopped{};
  stopped.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  stopped.dwCurrentState = SERVICE_STOPPED;
  stopped.dwWin32ExitCode = specific ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  stopped.dwServiceSpecificExitCode = specific ? code : 0;
  ::SetServiceStatus(handle, &stopped);
}

// --- Console mode ---------------------------------------------------------------------

// Shared with the handler threads the system starts; never destroyed, so a late
// notification never finds it gone.
struct ConsoleStop {
  Mutex mu;
  CancelFunc cancel GUARDED_BY(mu);
  HANDLE finished GUARDED_BY(mu) = nullptr;  // manual-reset event, set once the run has returned
};
ConsoleStop& consoleStop() {
  static auto* stop = new ConsoleStop();
  return *stop;
}

BOOL WINAPI handleConsole(DWORD type) {
  ConsoleStop& stop = consoleStop();
  CancelFunc cancel;
  HANDLE finished;
  {
    MutexLock lock(stop.mu);
    cancel = stop.cancel;
    finished = stop.finished;
  }
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      cancel();  // a second interrupt cancels nothing new: swallowed
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      cancel();
      if (finished != nullptr) ::WaitForSingleObject(finished, INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

Status runConsole(const Components& components) {
  auto stop = WithCancel(Context::Background());
  ConsoleStop& shared = consoleStop();
  HANDLE finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (finished == nullptr) return Err(Wrap("create console stop event", LastSystemError()));
  {
    MutexLock lock(shared.mu);
    shared.cancel = stop.cancel;
    shared.finished = finished;
  }
  if (!::SetConsoleCtrlHandler(handleConsole, TRUE)) {
    Error err = Wrap("watch console interrupts", LastSystemError());
    ::CloseHandle(finished);
    return Err(std::move(err));
  }
  Status result = internal::runEngine(stop.ctx, [] {}, components);
  ::SetConsoleCtrlHandler(handleConsole, FALSE);
  // A close, logoff or shutdown handler that is waiting may return now; the event stays
  // open for any handler still on its way.
  ::SetEvent(finished);
  return result;
}

// --- Event log ------------------------------------------------------------------------

class WindowsEventLog final : public EventLog {
 public:
  bool Open() override {
    source_ = ::RegisterEventSourceW(nullptr, kServiceNameW);
    return source_ != nullptr;
  }
  bool WriteError(const std::string& text) override {
    auto wide = Utf8ToWide(text);
    if (!wide) return false;
    LPCWSTR strings[1] = {wide->c_str()};
    // Event 1 is "%1" in the service program's message table (apps/service/event_messages.mc):
    // Event Viewer shows the summary itself.
    constexpr DWORD kServiceFailureEvent = 1;
    return ::ReportEventW(source_, EVENTLOG_ERROR_TYPE, 0, kServiceFailureEvent, nullptr, 1, 0, strings, nullptr) != 0;
  }
  void Close() override {
    if (source_ != nullptr) ::DeregisterEventSource(source_);
    source_ = nullptr;
  }

 private:
  HANDLE source_ = nullptr;
};

}  // namespace

Result<bool> internal::startedByServiceManager() {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Err(Wrap("list processes", LastSystemError()));
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  bool parentIsServices = false;
  if (parent != 0) {
    entry.dwSize = sizeof(entry);
    for (BOOL ok = ::Process32FirstW(snapshot, &entry); ok; ok = ::Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        parentIsServices = ::_wcsicmp(entry.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  ::CloseHandle(snapshot);
  if (!parentIsServices) return false;

  // A parent named services.exe is the SCM only when it is the system's image. Guessing
  // console mode when that cannot be asked would run a service without its dispatcher: the
  // start would hang until the SCM gave up on it; so a failed question is an error.
  wchar_t systemDir[MAX_PATH];
  const UINT dirLength = ::GetSystemDirectoryW(systemDir, MAX_PATH);
  if (dirLength == 0 || dirLength >= MAX_PATH) return Err(Wrap("find the system directory", LastSystemError()));
  const std::wstring scmImage = std::wstring(systemDir, dirLength) + L"\\services.exe";
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent);
  if (process == nullptr) return Err(Wrap("open the parent process", LastSystemError()));
  std::wstring image(32768, L'\0');
  DWORD length = static_cast<DWORD>(image.size());
  const BOOL queried = ::QueryFullProcessImageNameW(process, 0, image.data(), &length);
  const DWORD queryError = ::GetLastError();
  ::CloseHandle(process);
  if (!queried) return Err(Wrap("query the parent process's image", SystemError(queryError)));
  image.resize(length);
  return ::_wcsicmp(image.c_str(), scmImage.c_str()) == 0;
}

void internal::reportServiceFailure(const Error& err) {
  WindowsEventLog log;
  internal::reportFailureTo(log, err, stderr);
}

Result<int> Run(const Components& components) {
  ASSIGN_OR_RETURN(const bool asService, internal::startedByServiceManager());
  if (!asService) {
    RETURN_IF_ERROR(runConsole(components));
    return 0;
  }
  g_serviceRun.components = &components;
  SERVICE_TABLE_ENTRYW table[] = {{kServiceNameW, serviceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherW(table)) {
    return Err(Wrap("start service dispatcher", LastSystemError()));
  }
  if (g_serviceRun.startError) return Err(*g_serviceRun.startError);
  if (g_serviceRun.runActive) {
    // A start or stop that timed out left the run behind; the service is already reported
    // stopped, so the process ends now rather than tearing down static state under it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace calverin::host
