/*
 * Runs a program with CreateProcessW and gathers its output through a named pipe read with
 * overlapped I/O. The context's callback sets cancelEvent, and both the reading loop and the later
 * wait for the process watch that event beside their own handle. Once the program has started, a
 * cancelled run ends with the program terminated and waited for, and its partial output is
 * dropped.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>

#include "core/defer.h"
#include "core/winutf.h"
#include "core/file_io.h"
#include "update/process.h"

namespace calverin::update {
namespace {

// Owns one handle and closes it once; copying is disabled because two owners would close it twice.
// File and pipe creation fail with INVALID_HANDLE_VALUE but event creation with null, so the first
// is stored as null and a single test covers both.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { Close(); }
  void Reset(HANDLE handle) {
    Close();
    h = handle == INVALID_HANDLE_VALUE ? nullptr : handle;
  }
  void Close() {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }
  explicit operator bool() const { return h != nullptr; }
};

// The read end is overlapped so that waiting for output can also wait for the context's end;
// an anonymous pipe cannot be. The name is unique to this process and call, and remote
// clients are refused.
Status OutputPipe(Handle& readEnd, Handle& writeEnd) {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name = L"\\\\.\\pipe\\calverin-updater-output-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
  // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists, instead of
  // joining another process's pipe. With no security attributes given, the read end is not
  // inheritable.
  readEnd.Reset(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                    0, 64 * 1024, 0, nullptr));
  if (!readEnd) return Err(LastSystemError());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // Inheritable, as the program's standard output must be, and opened without the overlapped flag
  // so that the program's ordinary writes work.
  writeEnd.Reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!writeEnd) return Err(LastSystemError());
  return OkStatus();
}

}  // namespace

Result<ProgramResult> RunProgram(const Context& ctx, const std::filesystem::path& program,
                                 const std::vector<std::string>& args, Collect collect) {
  RETURN_IF_ERROR(ctx.Check());
  const std::string programText = PathToUtf8(program);
  const auto startError = [&](Error cause) { return Err(Wrap(fmt::format("start {}", programText), std::move(cause))); };
  if (!program.is_absolute()) return startError(SystemError(ERROR_FILE_NOT_FOUND));

  std::string commandLine = QuoteWindowsArgument(programText);
  for (const auto& a : args) commandLine.append(1, ' ').append(QuoteWindowsArgument(a));
  auto wideCommandLine = Utf8ToWide(commandLine, true);
  if (!wideCommandLine) return startError(wideCommandLine.error());

  Handle readEnd, writeEnd;
  if (auto made = OutputPipe(readEnd, writeEnd); !made) return startError(made.error());
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle nulIn(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  Handle nulOut(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
  if (!nulIn || !nulOut) return startError(LastSystemError());
  HANDLE errHandle = collect == Collect::kStdoutAndStderr ? writeEnd.h : nulOut.h;

  // Only these handles reach the program, whatever else of ours is inheritable.
  HANDLE inherited[3] = {nulIn.h, writeEnd.h, nulOut.h};
  SIZE_T attrSize = 0;
  // This first call is expected to fail; it only stores the needed size in attrSize.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuffer(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuffer.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) return startError(LastSystemError());
  // Declared after attrBuffer, so the list is deleted while its memory still exists.
  Defer deleteAttrs([&] { DeleteProcThreadAttributeList(attrs); });
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                 nullptr)) {
    return startError(LastSystemError());
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nulIn.h;
  startup.StartupInfo.hStdOutput = writeEnd.h;
  startup.StartupInfo.hStdError = errHandle;
  startup.lpAttributeList = attrs;
  PROCESS_INFORMATION info{};
  // Handle inheritance must be TRUE for the handle list to apply. The command line is passed as a
  // writable buffer because CreateProcessW may modify it.
  if (!CreateProcessW(program.c_str(), wideCommandLine->data(), nullptr, nullptr, TRUE,
                      CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return startError(LastSystemError());
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  // Our copy of the write end has to go, or the read would never fail with ERROR_BROKEN_PIPE and
  // the loop would not end.
  writeEnd.Close();
  nulIn.Close();
  nulOut.Close();

  // Manual reset: once set, it stays set, so an end that arrives during reading is still seen by
  // the later wait.
  Handle cancelEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!cancelEvent || !readEvent) {
    // Taken before the cleanup calls, which may replace the last error.
    const Error cause = LastSystemError();
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
    return Err(Wrap("collect program output", cause));
  }
  const HANDLE cancelHandle = cancelEvent.h;
  auto registration = ctx.OnDone([cancelHandle] { SetEvent(cancelHandle); });

  ProgramResult result;
  bool cancelled = false;
  char buffer[8192];
  for (;;) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = readEvent.h;
    ResetEvent(readEvent.h);
    DWORD n = 0;
    if (!ReadFile(readEnd.h, buffer, sizeof buffer, &n, &overlapped)) {
      const DWORD code = GetLastError();
      if (code != ERROR_IO_PENDING) break;  // ERROR_BROKEN_PIPE: every writer has gone
      const HANDLE waitOn[2] = {readEvent.h, cancelEvent.h};
      // The lowest signalled index is returned, so a finished read is taken before a simultaneous
      // end of the context.
      if (WaitForMultipleObjects(2, waitOn, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIoEx(readEnd.h, &overlapped);
        // Waits until the cancelled read has really finished, because the system may write to
        // buffer and overlapped, both on this stack, until then.
        GetOverlappedResult(readEnd.h, &overlapped, &n, TRUE);
        cancelled = true;
        break;
      }
      if (!GetOverlappedResult(readEnd.h, &overlapped, &n, FALSE)) break;
    }
    // A zero-byte write by the program completes a read with no data; it is not the end of the
    // output.
    if (n == 0) continue;
    // The inner min keeps the unsigned subtraction from wrapping; output beyond the limit is read
    // and dropped, so the program never stalls on a full pipe.
    const size_t room = kMaxProgramOutput - std::min(kMaxProgramOutput, result.output.size());
    result.output.append(buffer, std::min<size_t>(room, n));
  }
  // A program may close its output and go on running: the context bounds that wait too.
  if (!cancelled) {
    const HANDLE waitOn[2] = {process.h, cancelEvent.h};
    cancelled = WaitForMultipleObjects(2, waitOn, FALSE, INFINITE) != WAIT_OBJECT_0;
  }
  registration.Release();
  // The program may have finished by itself meanwhile; only a running one is terminated.
  // TerminateProcess returns before the process is gone, hence the second wait.
  if (cancelled && WaitForSingleObject(process.h, 0) != WAIT_OBJECT_0) {
    TerminateProcess(process.h, 1);
    WaitForSingleObject(process.h, INFINITE);
  }
  if (cancelled) return Err(*ctx.Err());
  DWORD exitCode = 0;
  if (!GetExitCodeProcess(process.h, &exitCode)) return Err(Wrap("wait for program", LastSystemError()));
  result.exit = exitCode == 0 ? OkStatus() : Status(Err(Errorf("exit status {}", exitCode)));
  // Widened from an unsigned value, so a crash code such as 0xC0000005 appears as 3221225477 and
  // not as a negative number.
  result.exitCode = exitCode;
  return result;
}

}  // namespace calverin::update
