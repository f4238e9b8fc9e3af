// The local control channel on Linux: a Unix stream socket. The default name is the socket
// file kDefaultSocketPath, in a directory only root or the service's account can write, so no
// other account can take it; a name that is an absolute path is that socket file; any other
// pipe name is the abstract socket named after it (tests and side-by-side runs, where
// anybody may bind the name first). Sockets are non-blocking; waits are the cancellable socket
// wait (core/socket_wait.h), and the descriptor is only closed by its owner.
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "core/socket_wait.h"
#include "ipc/peer_policy.h"
#include "ipc/pipe.h"
#include "ipc/protocol.h"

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
  // The socket file this listener bound (empty for an abstract name), and its inode: the
  // file is removed again on close unless a later listener has replaced it.
  std::string socketPath;
  ino_t socketInode = 0;
  ~Impl() {
    if (fd >= 0) close(fd);
    struct stat st{};
    if (!socketPath.empty() && lstat(socketPath.c_str(), &st) == 0 && st.st_ino == socketInode) {
      unlink(socketPath.c_str());
    }
  }
};

namespace {

using namespace std::chrono_literals;

struct SocketName {
  sockaddr_un addr{};
  socklen_t length = 0;
  std::string display;  // "/run/calverin-print-agent/control.sock" or "@CalverinPrintAgent"
  std::string path;     // the socket file; empty for an abstract name
};

Result<SocketName> socketName(std::string_view pipeName) {
  SocketName out;
  out.addr.sun_family = AF_UNIX;
  if (pipeName.find('\0') != std::string_view::npos) return Err(Errorf("invalid pipe name {}", Quote(pipeName)));
  std::string_view file;
  if (pipeName == kDefaultPipeName) file = kDefaultSocketPath;
  if (pipeName.starts_with('/')) file = pipeName;
  if (!file.empty()) {
    if (file.size() > sizeof(out.addr.sun_path) - 1) return Err(Errorf("invalid pipe name {}", Quote(pipeName)));
    std::memcpy(out.addr.sun_path, file.data(), file.size());
    out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + file.size() + 1);
    out.display = out.path = std::string(file);
    return out;
  }
  // The abstract name: the pipe name's part after its last backslash.
  const size_t slash = pipeName.rfind('\\');
  const std::string_view base = slash == std::string_view::npos ? pipeName : pipeName.substr(slash + 1);
  // The first byte of sun_path stays 0: that makes the name abstract.
  if (base.empty() || base.size() > sizeof(out.addr.sun_path) - 1) {
    return Err(Errorf("invalid pipe name {}", Quote(pipeName)));
  }
  std::memcpy(out.addr.sun_path + 1, base.data(), base.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + base.size());
  out.display = "@" + std::string(base);
  return out;
}

// The socket file's directory must be one that only root or this process's account can
// change: then nobody else can have put a socket there, or can replace ours. It is made
// when missing (console mode; under systemd the unit's RuntimeDirectory= makes it).
Status prepareSocketDirectory(const std::string& socketPath) {
  const std::string dir = socketPath.substr(0, socketPath.rfind('/'));
  if (dir.empty()) return OkStatus();  // the root directory itself
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Err(Wrap(fmt::format("create {}", dir), LastSystemError()));
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return Err(Wrap(fmt::format("inspect {}", dir), LastSystemError()));
  if (!S_ISDIR(st.st_mode)) return Err(Errorf("{} is not a directory", dir));
  if ((st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Err(Errorf("{} may be changed by another account (owner uid {}, mode {:04o}): only root or the "
                      "service's account may own the control channel's directory",
                      dir, st.st_uid, st.st_mode & 07777));
  }
  return OkStatus();
}

int newSocket() { return socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0); }

// The uid of the process at the other end: for a dialled socket, the one that listens.
Result<uid_t> peerUid(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return Err(LastSystemError());
  return peer.uid;
}

// The uid of the service's own system account, when this machine has one.
std::optional<uid_t> serviceAccountUid() {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  const std::string name(kServiceAccount);
  if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  return found->pw_uid;
}

Status checkServer(int fd, const ServerTrust& trust) {
  ASSIGN_OR_RETURN(const uid_t uid, peerUid(fd), "server credentials");
  const std::string account = std::to_string(uid);
  if (trust.accounts.empty() ? (uid == 0 || uid == geteuid() || uid == serviceAccountUid())
                             : std::find(trust.accounts.begin(), trust.accounts.end(), account) !=
                                   trust.accounts.end()) {
    return OkStatus();
  }
  return Err(Errorf("{} (uid {})", kUntrustedServerMessage, uid));
}

// Why a name cannot be bound: whose process serves it, where the system tells.
Error nameTaken(const SocketName& name) {
  std::string who = "another process";
  const int probe = newSocket();
  if (probe >= 0) {
    // A non-blocking connect to a live abstract socket completes at once (or finds the
    // backlog full, and then nothing is learnt).
    if (connect(probe, reinterpret_cast<const sockaddr*>(&name.addr), name.length) == 0) {
      if (auto uid = peerUid(probe)) who = fmt::format("a process of uid {}", *uid);
    }
    close(probe);
  }
  return Error::System(EADDRINUSE, fmt::format("the name is already taken by {}", who));
}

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

void PipeConn::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Result<size_t> PipeConn::Read(const Context& ctx, char* buffer, size_t size, Deadline deadline) {
  if (!impl_) return Err("connection is closed");
  return SocketWaiter(ctx).Receive(impl_->fd, buffer, size, deadline);
}

Status PipeConn::Write(const Context& ctx, std::string_view data, Deadline deadline) {
  if (!impl_) return Err("connection is closed");
  const int fd = impl_->fd;
  SocketWaiter waiter(ctx);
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
      RETURN_IF_ERROR(waiter.Wait(fd, POLLOUT, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
  return OkStatus();
}

void PipeConn::Close() { impl_.reset(); }

// ---- PipeListener ----

void PipeListener::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Result<PipeListener> PipeListener::Listen(std::string_view pipeName) {
  ASSIGN_OR_RETURN(SocketName name, socketName(pipeName), "listen");
  const std::string context = "listen " + name.display;
  auto impl = PipeListener::ImplPtr(new PipeListener::Impl);
  impl->displayName = name.display;
  impl->serviceUid = geteuid();
  impl->fd = newSocket();
  if (impl->fd < 0) return Err(Wrap(context, LastSystemError()));
  if (!name.path.empty()) {
    RETURN_IF_ERROR(prepareSocketDirectory(name.path), context);
    // A socket file left by an earlier run that nobody serves any more is replaced; a live
    // one is another instance's.
    struct stat st{};
    if (lstat(name.path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) return Err(Errorf("{}: {} exists and is not a socket", context, name.path));
      const int probe = newSocket();
      // A full backlog (EAGAIN) is a live listener too.
      const bool live = probe >= 0 && (connect(probe, reinterpret_cast<const sockaddr*>(&name.addr), name.length) == 0 ||
                                       errno == EAGAIN);
      if (probe >= 0) close(probe);
      if (live) return Err(Wrap(context, nameTaken(name)));
      if (unlink(name.path.c_str()) != 0 && errno != ENOENT) {
        return Err(Wrap(fmt::format("{}: remove the stale socket", context), LastSystemError()));
      }
    }
  }
  if (bind(impl->fd, reinterpret_cast<const sockaddr*>(&name.addr), name.length) != 0) {
    if (errno == EADDRINUSE) return Err(Wrap(context, nameTaken(name)));
    return Err(Wrap(context, LastSystemError()));
  }
  if (!name.path.empty()) {
    struct stat st{};
    if (lstat(name.path.c_str(), &st) == 0) {
      impl->socketPath = name.path;
      impl->socketInode = st.st_ino;
    }
    // Connecting needs write permission on the file; who is admitted is the peer check's
    // business, as for the abstract name.
    if (chmod(name.path.c_str(), 0666) != 0) return Err(Wrap(context, LastSystemError()));
  }
  if (listen(impl->fd, SOMAXCONN) != 0) return Err(Wrap(context, LastSystemError()));
  return PipeListener(std::move(impl));
}

Result<PipeConn> PipeListener::Accept(const Context& ctx) {
  if (!impl_) return Err("listener is closed");
  const int fd = impl_->fd;
  SocketWaiter waiter(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    const int conn = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn < 0) {
      const int code = errno;
      if (code == EAGAIN || code == EWOULDBLOCK) {
        RETURN_IF_ERROR(waiter.Wait(fd, POLLIN, kNoDeadline));
        continue;
      }
      if (!transientAcceptError(code)) return Err(SystemError(code));
      // Out of descriptors or memory for a moment: the connection waits in the backlog.
      if (code != EINTR && code != ECONNABORTED && code != EPROTO) (void)ctx.Sleep(50ms);
      continue;
    }
    auto impl = PipeConn::ImplPtr(new PipeConn::Impl);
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

Result<PipeConn> DialPipe(const Context& ctx, std::string_view pipeName, const ServerTrust& trust) {
  ASSIGN_OR_RETURN(SocketName name, socketName(pipeName), "connect");
  const std::string context = "connect " + name.display;
  auto impl = PipeConn::ImplPtr(new PipeConn::Impl);
  impl->fd = newSocket();
  if (impl->fd < 0) return Err(Wrap(context, LastSystemError()));
  auto wait = 1ms;
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    if (connect(impl->fd, reinterpret_cast<const sockaddr*>(&name.addr), name.length) == 0) {
      RETURN_IF_ERROR(checkServer(impl->fd, trust), context);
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
      RETURN_IF_ERROR(SocketWaiter(ctx).Wait(impl->fd, POLLOUT, kNoDeadline), context);
      int soError = 0;
      socklen_t len = sizeof soError;
      getsockopt(impl->fd, SOL_SOCKET, SO_ERROR, &soError, &len);
      if (soError == 0) {
        RETURN_IF_ERROR(checkServer(impl->fd, trust), context);
        return PipeConn(std::move(impl));
      }
      return Err(Wrap(context, SystemError(soError)));
    }
    // A name that nobody has bound refuses the connection (or, for a socket file, is
    // missing): the service is not running. Reported as "not found", as a missing pipe is
    // on Windows.
    if (code == ECONNREFUSED || code == ENOENT) {
      return Err(Wrap(context, SystemError(ENOENT)));
    }
    return Err(Wrap(context, SystemError(code)));
  }
}

}  // namespace calverin::ipc
