// The local control channel on Windows: a byte-mode named pipe with a protected access
// list, opened for overlapped I/O so that a pending accept, read or write can be abandoned
// (CancelIoEx) when the context ends or the deadline passes.
#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "core/winutf.h"
#include "ipc/pipe.h"

namespace calverin::ipc {
namespace {

using namespace std::chrono_literals;

// Full access for the local system account and Administrators, read and write for the
// Local Service account and interactively logged-on users; a protected list, so nothing
// is inherited and nobody else (network logons, other service accounts) gets in.
constexpr wchar_t kPipeSecurity[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;LS)(A;;GRGW;;;IU)";
constexpr DWORD kBufferSize = 65536;

Error TimedOut() { return Error::System(ERROR_TIMEOUT, "i/o timeout"); }

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset() {
    if (*this) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Result<Handle> newEvent() {
  HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ev == nullptr) return Err(LastSystemError());
  return Handle(ev);
}

// Waits for an overlapped operation started on `h`; cancels it when the context ends or
// the deadline passes, and always waits for the cancellation to finish, so `ov` and the
// buffer are free again when this returns. Returns the bytes transferred.
Result<DWORD> awaitIo(const Context& ctx, HANDLE h, OVERLAPPED& ov, Deadline deadline) {
  bool timedOut = false;
  {
    OVERLAPPED* pov = &ov;
    DoneRegistration abort = ctx.OnDone([h, pov] { CancelIoEx(h, pov); });
    for (;;) {
      DWORD timeoutMs = INFINITE;
      if (deadline != kNoDeadline) {
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) {
          if (WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0) break;
          CancelIoEx(h, pov);
          timedOut = true;
          break;
        }
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = static_cast<DWORD>(std::min<long long>(ms, INFINITE - 1));
      }
      const DWORD rc = WaitForSingleObject(ov.hEvent, timeoutMs);
      if (rc == WAIT_OBJECT_0) break;
      if (rc == WAIT_FAILED) {
        CancelIoEx(h, pov);
        break;
      }
      // WAIT_TIMEOUT: the loop's deadline check decides.
    }
  }
  DWORD transferred = 0;
  if (GetOverlappedResult(h, &ov, &transferred, TRUE)) return transferred;
  const DWORD code = GetLastError();
  if (code == ERROR_OPERATION_ABORTED) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    if (timedOut) return Err(TimedOut());
  }
  return Err(SystemError(code));
}

struct SecurityDescriptor {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SecurityDescriptor() = default;
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  ~SecurityDescriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

// The account (SID text) a process runs as.
Result<std::string> processAccount(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return Err(Wrap("process token", LastSystemError()));
  Handle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
    return Err(Wrap("token user", LastSystemError()));
  }
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return Err(Wrap("token user", LastSystemError()));
  }
  std::string sid = WideToUtf8(text);
  LocalFree(text);
  return sid;
}

// The process id of the Windows service "CalverinPrintAgent" while it runs; 0 otherwise.
// Users may ask the service manager this, unlike the token of a LocalSystem process.
DWORD servicePid() {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return 0;
  DWORD pid = 0;
  if (SC_HANDLE service = OpenServiceW(manager, L"CalverinPrintAgent", SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                             sizeof status, &needed) &&
        status.dwCurrentState != SERVICE_STOPPED) {
      pid = status.dwProcessId;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return pid;
}

// Trusted: the service's own process, or a server of a trusted account (LocalSystem or
// this process's own account by default).
Status checkServer(HANDLE pipe, const ServerTrust& trust) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return Err(Wrap("server process", LastSystemError()));
  if (trust.accounts.empty() && pid != 0 && pid == servicePid()) return OkStatus();
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return Err(Errorf("{} (process {})", kUntrustedServerMessage, pid));
  ASSIGN_OR_RETURN(const std::string account, processAccount(process.get()),
                   fmt::format("server process {}", pid));
  std::vector<std::string> trusted = trust.accounts;
  if (trusted.empty()) {
    trusted.push_back("S-1-5-18");  // LocalSystem
    if (auto own = processAccount(GetCurrentProcess())) trusted.push_back(*own);
  }
  if (std::find(trusted.begin(), trusted.end(), account) != trusted.end()) return OkStatus();
  return Err(Errorf("{} (SID {})", kUntrustedServerMessage, account));
}

// Whose process serves a pipe name that cannot be created, where the system tells.
std::string nameHolder(const std::wstring& name) {
  HANDLE h = CreateFileW(name.c_str(), 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "another process";
  Handle pipe(h);
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe.get(), &pid)) return "another process";
  Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process) {
    if (auto account = processAccount(process.get())) return fmt::format("process {} of {}", pid, *account);
  }
  return fmt::format("process {}", pid);
}

}  // namespace

struct PipeConn::Impl {
  Handle pipe;
  // One event per direction, so a read and a write may be pending at the same time.
  Handle readEvent;
  Handle writeEvent;

  Status makeEvents() {
    ASSIGN_OR_RETURN(readEvent, newEvent());
    ASSIGN_OR_RETURN(writeEvent, newEvent());
    return OkStatus();
  }
};

struct PipeListener::Impl {
  std::wstring name;
  std::string displayName;
  SecurityDescriptor security;
  Handle pending;  // the instance that waits for the next client
  Handle event;

  Status createInstance(bool first) {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = security.sd;
    sa.bInheritHandle = FALSE;
    const DWORD openMode =
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipeMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    HANDLE h = CreateNamedPipeW(name.c_str(), openMode, pipeMode, PIPE_UNLIMITED_INSTANCES,
                                kBufferSize, kBufferSize, 0, &sa);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      // The first instance of a name another process serves is refused with access denied.
      if (first && (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY)) {
        return Err(Wrap("create pipe " + displayName,
                        Error::System(code, "the name is already taken by " + nameHolder(name))));
      }
      return Err(Wrap("create pipe " + displayName, SystemError(code)));
    }
    pending = Handle(h);
    return OkStatus();
  }

  // The new instance comes first: while no instance exists the name is gone, and a client
  // dialling in that moment would be told that the service is not running.
  Status replaceInstance() {
    Handle dead = std::move(pending);
    return createInstance(/*first=*/false);
  }
};

// ---- PipeConn ----

void PipeConn::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Result<size_t> PipeConn::Read(const Context& ctx, char* buffer, size_t size, Deadline deadline) {
  if (!impl_) return Err("connection is closed");
  if (auto err = ctx.Err()) return Err(std::move(*err));
  if (size == 0) return size_t{0};
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  OVERLAPPED ov{};
  ov.hEvent = impl_->readEvent.get();
  DWORD got = 0;
  if (!ReadFile(impl_->pipe.get(), buffer, want, &got, &ov)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
    if (code != ERROR_IO_PENDING) return Err(SystemError(code));
  }
  auto done = awaitIo(ctx, impl_->pipe.get(), ov, deadline);
  if (!done) {
    const auto code = SystemCode(done.error());
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return size_t{0};
    return Err(std::move(done).error());
  }
  return static_cast<size_t>(*done);
}

Status PipeConn::Write(const Context& ctx, std::string_view data, Deadline deadline) {
  if (!impl_) return Err("connection is closed");
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - sent, 1u << 30));
    OVERLAPPED ov{};
    ov.hEvent = impl_->writeEvent.get();
    DWORD put = 0;
    if (!WriteFile(impl_->pipe.get(), data.data() + sent, chunk, &put, &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) return Err(SystemError(code));
    }
    ASSIGN_OR_RETURN(const DWORD n, awaitIo(ctx, impl_->pipe.get(), ov, deadline));
    if (n == 0) return Err("pipe write made no progress");
    sent += n;
  }
  return OkStatus();
}

// CloseHandle, not DisconnectNamedPipe: a disconnect would throw away an answer that the
// client has not read yet.
void PipeConn::Close() { impl_.reset(); }

// ---- PipeListener ----

void PipeListener::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Result<PipeListener> PipeListener::Listen(std::string_view pipeName) {
  auto impl = PipeListener::ImplPtr(new PipeListener::Impl);
  impl->displayName = std::string(pipeName);
  auto wide = Utf8ToWide(pipeName, /*rejectNul=*/true);
  if (!wide || wide->empty()) return Err(Errorf("listen: invalid pipe name {}", Quote(pipeName)));
  impl->name = std::move(*wide);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSecurity, SDDL_REVISION_1,
                                                            &impl->security.sd, nullptr)) {
    return Err(Wrap("pipe security descriptor", LastSystemError()));
  }
  ASSIGN_OR_RETURN(impl->event, newEvent(), "listen " + impl->displayName);
  RETURN_IF_ERROR(impl->createInstance(/*first=*/true), "listen");
  return PipeListener(std::move(impl));
}

Result<PipeConn> PipeListener::Accept(const Context& ctx) {
  if (!impl_) return Err("listener is closed");
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    if (!impl_->pending) RETURN_IF_ERROR(impl_->createInstance(/*first=*/false));
    HANDLE h = impl_->pending.get();
    OVERLAPPED ov{};
    ov.hEvent = impl_->event.get();
    bool connected = ConnectNamedPipe(h, &ov) != FALSE;
    if (!connected) {
      const DWORD code = GetLastError();
      if (code == ERROR_PIPE_CONNECTED) {
        connected = true;
      } else if (code == ERROR_NO_DATA) {
        // The client came and went before we looked: replace this instance.
        RETURN_IF_ERROR(impl_->replaceInstance());
        continue;
      } else if (code != ERROR_IO_PENDING) {
        return Err(SystemError(code));
      }
    }
    if (!connected) {
      auto done = awaitIo(ctx, h, ov, kNoDeadline);
      if (!done) {
        if (ctx.Done()) return Err(std::move(done).error());
        const auto code = SystemCode(done.error());
        if (code == ERROR_NO_DATA || code == ERROR_BROKEN_PIPE) {
          RETURN_IF_ERROR(impl_->replaceInstance());
          continue;
        }
        return Err(std::move(done).error());
      }
    }
    auto conn = PipeConn::ImplPtr(new PipeConn::Impl);
    conn->pipe = std::move(impl_->pending);
    RETURN_IF_ERROR(conn->makeEvents());
    // Keep one instance listening at all times, so clients never find the name missing
    // between two accepts. A failure here surfaces at the next Accept.
    (void)impl_->createInstance(/*first=*/false);
    return PipeConn(std::move(conn));
  }
}

void PipeListener::Close() { impl_.reset(); }

// ---- Dialling ----

Result<PipeConn> DialPipe(const Context& ctx, std::string_view pipeName, const ServerTrust& trust) {
  const std::string context = "open " + std::string(pipeName);
  auto wide = Utf8ToWide(pipeName, /*rejectNul=*/true);
  if (!wide || wide->empty()) return Err(Errorf("{}: invalid pipe name", context));
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    // Identification level only: the service may learn who calls but never act as the caller.
    HANDLE h = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto conn = PipeConn::ImplPtr(new PipeConn::Impl);
      conn->pipe = Handle(h);
      RETURN_IF_ERROR(checkServer(h, trust), context);
      RETURN_IF_ERROR(conn->makeEvents(), context);
      return PipeConn(std::move(conn));
    }
    const DWORD code = GetLastError();
    if (code != ERROR_PIPE_BUSY) return Err(Wrap(context, SystemError(code)));
    // Every instance is taken: wait for one in short slices, so the context is noticed.
    DWORD sliceMs = 50;
    if (auto left = ctx.Remaining()) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
      if (ms <= 0) return Err(Error::DeadlineExceeded());
      sliceMs = static_cast<DWORD>(std::min<long long>(ms, sliceMs));
    }
    if (!WaitNamedPipeW(wide->c_str(), sliceMs)) {
      const DWORD waitCode = GetLastError();
      if (waitCode == ERROR_FILE_NOT_FOUND) return Err(Wrap(context, SystemError(waitCode)));
      // ERROR_SEM_TIMEOUT and the like: try again.
    }
  }
}

}  // namespace calverin::ipc
