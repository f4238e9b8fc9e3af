// The local control channel's transport: a named pipe on Windows (ipc_windows.cpp), a Unix
// stream socket on Linux (ipc_posix.cpp). Linux names: the default pipe name is the socket
// file kDefaultSocketPath (protocol.h); a name that is an absolute path is that socket file;
// any other name "\\.\pipe\X" is the abstract socket "@X" (tests, side-by-side runs). A
// socket file's directory must belong to root or the service's account and be writable by
// nobody else (Listen creates it when missing and refuses it otherwise), so no other account
// can bind the name first; a stale socket file that nobody serves is replaced.
//
// Every call that can block takes a Context and returns as soon as it ends (the platform
// unit abandons the pending wait: CancelIoEx, or the wake-up of the socket wait), and honours
// an absolute deadline whose passing is the system's "timed out" error ("i/o timeout").
//
// Who may connect:
// - Windows: the pipe's protected access list "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;LS)
//   (A;;GRGW;;;IU)": the local system account and Administrators, the Local Service account
//   and interactively logged-on users; nobody else. The first instance is created with
//   FILE_FLAG_FIRST_PIPE_INSTANCE, so another process cannot squat the name first.
// - Linux: the socket file is open to everybody (mode 0666, like an abstract socket), so the
//   listener asks each peer's credentials (SO_PEERCRED) and admits root, the service's own
//   user and interactive users (uid 1000 and above, except "nobody" 65534, the invalid uid
//   and systemd's dynamic service users 61184..65519). Refused peers are disconnected
//   without an answer.
// When the name is already served, Listen says so, and by which account where it can tell.
//
// Thread-safety: a PipeListener is used by one task at a time; a PipeConn likewise, except
// that one Read and one Write may run at the same time on two threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace calverin::ipc {

using Deadline = SteadyClock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// The system's "not found" code for a pipe nobody serves: ERROR_FILE_NOT_FOUND on Windows,
// ENOENT on Linux (both 2). Dialling a missing pipe fails with it at once.
inline constexpr long long kPipeNotFoundCode = 2;
bool IsPipeNotFound(const Error& err);

// One connection, closed when destroyed.
class PipeConn {
 public:
  // The platform unit's state, deleted there, where its type is complete; everything else
  // about ownership and moving is the unique_ptr's.
  struct Impl;
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

  PipeConn() = default;
  explicit PipeConn(ImplPtr impl) : impl_(std::move(impl)) {}

  bool valid() const { return impl_ != nullptr; }

  // Reads what is available, waiting for at least one byte; 0 at the end of the stream.
  Result<size_t> Read(const Context& ctx, char* buffer, size_t size, Deadline deadline);
  // Writes all of `data`.
  Status Write(const Context& ctx, std::string_view data, Deadline deadline);
  // Closes the connection; data already written still reaches the peer. Safe to call twice.
  void Close();

 private:
  ImplPtr impl_;
};

class PipeListener {
 public:
  // The platform unit's state, deleted there, where its type is complete; everything else
  // about ownership and moving is the unique_ptr's.
  struct Impl;
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

  PipeListener() = default;
  explicit PipeListener(ImplPtr impl) : impl_(std::move(impl)) {}

  // Creates the pipe (or socket) with the access rules above. Fails when the name is
  // invalid or already served.
  static Result<PipeListener> Listen(std::string_view pipeName);

  // Waits for the next admitted connection. Returns the context's error once it ends.
  Result<PipeConn> Accept(const Context& ctx);
  void Close();

 private:
  ImplPtr impl_;
};

// The accounts a client trusts to be the service. While the service is not listening
// (boot, restart, update) anyone may take its name, so a client checks who answers before
// it sends anything (a pairing code above all).
struct ServerTrust {
  // Linux: uids in decimal; Windows: account SIDs ("S-1-5-18"). Empty: the defaults, the
  // system account (root; LocalSystem, as the service runs), on Linux the service's own
  // system account kServiceAccount when the machine has one, and this process's own account
  // (a service run in a console by the same user). The own account adds nothing an
  // impostor could gain: a process of that account can already reach into the client.
  std::vector<std::string> accounts;
};

// The Linux system account the packaged service runs as.
inline constexpr std::string_view kServiceAccount = "_calverin";

// The error of a server that is not among the trusted accounts.
inline constexpr std::string_view kUntrustedServerMessage =
    "the local control channel is served by another account, not by the Calverin Print Agent service";

// Connects to the pipe, waiting while all of its instances are busy (or the socket's
// backlog is full) until the context ends, and checks that the server runs as a trusted
// account. A pipe nobody serves fails at once with the not-found code; an untrusted server
// fails with "<kUntrustedServerMessage> (uid N)" / "(SID S-...)", and nothing is sent to it.
Result<PipeConn> DialPipe(const Context& ctx, std::string_view pipeName, const ServerTrust& trust = {});

}  // namespace calverin::ipc
