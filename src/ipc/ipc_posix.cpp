// The local control channel on Linux: an abstract Unix stream socket named after the
// pipe. Sockets are non-blocking; waits are poll() on the socket alone. A context that
// ends shuts the socket down (thread-safe, unlike close), which wakes the poll at once;
// the descriptor itself is only closed by its owner after the wait is over.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

#include "ipc/peer_policy.h"
#include "ipc/pipe.h"

namespace calverin::ipc {

struct PipeConn::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

struct PipeListener::Impl {
  int fd = -1;
  std::string displayName;
  uid_t serviceUid = 0;
  ~Impl() {
    if (fd >= 0) close(fd);
  }
};

namespace {

using namespace std::chrono_literals;

Error TimedOut() { return Error::System(ETIMEDOUT, "i/o timeout"); }

struct SocketName {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string display;  // "@CalverinPrintAgent"
};

// The abstract socket name: the pipe name's part after its last backslash.
Result<SocketName> socketName(std::string_view pipeName) {
  const size_t slash = pipeName.rfind('\\');
  const std::string_view base = slash == std::string_view::npos ? pipeName : pipeName.substr(slash + 1);
  SocketName out;
  // The first byte of sun_path stays 0: that makes the name abstract.
  if (base.empty() || base.size() > sizeof(out.addr.sun_path) - 1 ||
      base.find('\0') != std::string_view::npos) {
    return Err(Errorf("invalid pipe name {}", Quote(pipeName)));
  }
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path + 1, base.data(), base.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + base.size());
  out.display = "@" + std::string(base);
  return out;
}

// Waits until the socket reports `events`, the context ends or the deadline passes.
Status waitReady(const Context& ctx, int fd, short events, Deadline deadline) {
  DoneRegistration abort = ctx.OnDone([fd] { shutdown(fd, SHUT_RDWR); });
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return Err(TimedOut());
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd pfd{fd, events, 0};
    const int rc = poll(&pfd, 1, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Err(LastSystemError());
    }
    if (rc > 0) {
      // After a shutdown by the context the socket polls as hung up; report the context.
      if (auto err = ctx.Err()) return Err(std::move(*err));
      return OkStatus();
    }
  }
}

int newSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// Errors of accept that concern one connection or a passing shortage, not the listener.
bool transientAcceptError(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace

// ---- PipeConn ----

PipeConn::PipeConn() = default;
PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConn::PipeConn(PipeConn&&) noexcept = default;
PipeConn& PipeConn::operator=(PipeConn&&) noexcept = default;
PipeConn::~PipeConn() = default;

Result<size_t> PipeConn::Read(const Context& ctx, char* buffer, size_t size, Deadline deadline) {
  if (!impl_) return Err("connection is closed");
  const int fd = impl_->fd;
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    const ssize_t n = recv(fd, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(waitReady(ctx, fd, POLLIN, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
}

Status PipeConn::Write(const Context& ctx, std::string_view data, Deadline deadline) {
  if (!impl_) return Err("connection is closed");
  const int fd = impl_->fd;
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    // Past the deadline a write is still tried once without waiting: the fixed answer to a
    // client that took too long gets through when the socket has room for it.
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      RETURN_IF_ERROR(waitReady(ctx, fd, POLLOUT, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
  return OkStatus();
}

void PipeConn::Close() { impl_.reset(); }

// ---- PipeListener ----

PipeListener::PipeListener() = default;
PipeListener::PipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeListener::PipeListener(PipeListener&&) noexcept = default;
PipeListener& PipeListener::operator=(PipeListener&&) noexcept = default;
PipeListener::~PipeListener() = default;

Result<PipeListener> PipeListener::Listen(std::string_view pipeName) {
  ASSIGN_OR_RETURN(SocketName name, socketName(pipeName), "listen");
  const std::string context = "listen " + name.display;
  auto impl = std::make_unique<Impl>();
  impl->displayName = name.display;
  impl->serviceUid = geteuid();
  impl->fd = newSocket();
  if (impl->fd < 0) return Err(Wrap(context, LastSystemError()));
  if (bind(impl->fd, reinterpret_cast<const sockaddr*>(&name.addr), name.length) != 0) {
    return Err(Wrap(context, LastSystemError()));
  }
  if (listen(impl->fd, SOMAXCONN) != 0) return Err(Wrap(context, LastSystemError()));
  return PipeListener(std::move(impl));
}

Result<PipeConn> PipeListener::Accept(const Context& ctx) {
  if (!impl_) return Err("listener is closed");
  const int fd = impl_->fd;
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    const int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        RETURN_IF_ERROR(waitReady(ctx, fd, POLLIN, kNoDeadline));
        continue;
      }
      if (!transientAcceptError(code)) return Err(SystemError(code));
      // Out of descriptors or memory for a moment: the connection waits in the backlog.
      if (code != EINTR && code != ECONNABORTED && code != EPROTO) (void)ctx.Sleep(50ms);
      continue;
    }
    auto impl = std::make_unique<PipeConn::Impl>();
    impl->fd = conn;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !AdmitsPeer(peer.uid, impl_->serviceUid)) {
      continue;  // closed without an answer
    }
    return PipeConn(std::move(impl));
  }
}

void PipeListener::Close() { impl_.reset(); }

// ---- Dialling ----

Result<PipeConn> DialPipe(const Context& ctx, std::string_view pipeName) {
  ASSIGN_OR_RETURN(SocketName name, socketName(pipeName), "connect");
  const std::string context = "connect " + name.display;
  auto impl = std::make_unique<PipeConn::Impl>();
  impl->fd = newSocket();
  if (impl->fd < 0) return Err(Wrap(context, LastSystemError()));
  auto wait = 1ms;
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    if (connect(impl->fd, reinterpret_cast<const sockaddr*>(&name.addr), name.length) == 0) {
      return PipeConn(std::move(impl));
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code == EAGAIN) {
      // The listener's backlog is full: like a pipe whose instances are all busy.
      (void)ctx.Sleep(wait);
      wait = std::min(wait * 2, std::chrono::milliseconds(50));
      continue;
    }
    if (code == EINPROGRESS) {
      RETURN_IF_ERROR(waitReady(ctx, impl->fd, POLLOUT, kNoDeadline), context);
      int soError = 0;
      socklen_t len = sizeof soError;
      getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError == 0) return PipeConn(std::move(impl));
      return Err(Wrap(context, SystemError(soError)));
    }
    // An abstract name that nobody has bound refuses the connection: the service is not
    // running. Reported as "not found", as a missing pipe is on Windows.
    if (code == ECONNREFUSED || code == ENOENT) {
      return Err(Wrap(context, SystemError(ENOENT)));
    }
    return Err(Wrap(context, SystemError(code)));
  }
}

}  // namespace calverin::ipc
