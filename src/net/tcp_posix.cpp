// TCP on POSIX sockets. Blocking waits are poll() on the socket and on a pipe that the
// context's OnDone writes to, so the context's end wakes the wait at once without
// touching the socket from another thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net/platform.h"
#include "net/tcp.h"

namespace calverin::net {
namespace internal {
namespace {

// The context's wake-up pipe, made only when a call actually has to wait.
class Waker {
 public:
  explicit Waker(const Context& ctx) : ctx_(ctx) {}
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  ~Waker() {
    // Comes before the closes: a callback that ran after them would write to a descriptor number
    // some other file may hold by then.
    registration_.Release();
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // The descriptor that becomes readable when the context ends.
  Result<int> fd() {
    // Made on the first call and reused by later waits of the same Waker. Nothing reads the pipe,
    // so after the callback's byte it stays readable and later polls return at once.
    if (fds_[0] < 0) {
      if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        fds_[0] = fds_[1] = -1;
        return Err(Wrap("wake-up pipe", LastSystemError()));
      }
      // The callback holds the descriptor by value and does one non-blocking write, so it cannot
      // stall the thread that ends the context.
      const int writeEnd = fds_[1];
      registration_ = ctx_.OnDone([writeEnd] {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = write(writeEnd, &byte, 1);
      });
    }
    return fds_[0];
  }

 private:
  const Context& ctx_;
  int fds_[2] = {-1, -1};
  DoneRegistration registration_;
};

// Waits until the socket reports `events`, the context ends or the deadline passes.
Status WaitReady(const Context& ctx, Waker& waker, int sock, short events, Deadline deadline) {
  ASSIGN_OR_RETURN(const int wakeFd, waker.fd());
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    int timeoutMs = -1;
    if (deadline != kNoDeadline) {
      const auto left = deadline - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return Err(TimedOut());
      // Rounded up because poll counts whole milliseconds: with 0.4 ms left, rounding down would
      // give 0 and spin until the deadline, while ceil gives 1. A longer wait than INT_MAX is cut
      // to it, and the next pass works out the rest.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeoutMs = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd fds[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
    const int rc = poll(fds, 2, timeoutMs);
    if (rc < 0) {
      // Going round again recomputes the time left, so repeated signals do not stretch the
      // deadline.
      if (errno == EINTR) continue;
      return Err(LastSystemError());
    }
    // poll reports POLLERR and POLLHUP here unasked, so OK means only that the socket needs
    // attention; the caller's next call on it finds the actual error.
    if (fds[0].revents != 0) return OkStatus();
    // A readable pipe means the context ended; the loop's first line reports it.
  }
}

// Takes the socket's pending error, 0 if there is none. When the query itself fails its errno is
// returned, so that is not mistaken for success.
int SocketError(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// The numeric flags avoid a name lookup. Port 9100 on the IPv6 loopback gives "[::1]:9100"; an
// address that has no text form gives "?" instead of an error.
std::string EndpointText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, static_cast<uint16_t>(std::atoi(serv)));
}

}  // namespace

// On success the caller owns the returned descriptor. On failure the Error is built before the
// helper closes the socket, so close cannot disturb the errno it was made from.
Result<intptr_t> ConnectOne(const Context& ctx, const Endpoint& endpoint, Deadline deadline) {
  const int sock = socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return Err(LastSystemError());
  auto fail = [sock](Error err) {
    close(sock);
    return Err(std::move(err));
  };
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
  if (connect(sock, addr, static_cast<socklen_t>(endpoint.length)) == 0) return sock;
  // EINPROGRESS is the normal answer of a non-blocking connect. After EINTR the attempt also goes
  // on in the background, so both cases wait for its outcome.
  if (errno != EINPROGRESS && errno != EINTR) return fail(LastSystemError());
  Waker waker(ctx);
  if (auto ready = WaitReady(ctx, waker, sock, POLLOUT, deadline); !ready) {
    return fail(std::move(ready).error());
  }
  // A socket turns writable when the connect fails as well as when it succeeds; the pending error
  // tells the two apart.
  if (const int err = SocketError(sock); err != 0) return fail(SystemError(err));
  return sock;
}

void CloseSocket(intptr_t socket) { close(static_cast<int>(socket)); }

Result<BoundSocket> ListenOn(const Endpoint& endpoint, const ListenOptions& options) {
  const int sock = socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return Err(LastSystemError());
  auto fail = [sock](Error err) {
    close(sock);
    return Err(std::move(err));
  };
  const int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Set before listen, because accepted sockets inherit the size from the listener.
  if (options.receiveBuffer > 0) {
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
  if (bind(sock, addr, static_cast<socklen_t>(endpoint.length)) != 0) return fail(LastSystemError());
  if (options.accept && listen(sock, options.backlog) != 0) return fail(LastSystemError());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asked back from the system because a requested port 0 has been replaced by a real one. The
  // port is in network byte order: the bytes 23 8C (hex) become 9100.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(LastSystemError());
  return BoundSocket{sock, EndpointText(reinterpret_cast<sockaddr*>(&bound), len),
                     ntohs(bound.ss_family == AF_INET6
                               ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port)};
}

intptr_t OpenStreamSocket(int family, int type, int protocol) {
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? -1 : fd;
}

bool SocketConnected(intptr_t socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace internal

using internal::EndpointText;
using internal::TimedOut;
using internal::WaitReady;
using internal::Waker;

Result<size_t> Conn::SendAll(const Context& ctx, std::string_view data, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const int sock = static_cast<int>(handle_);
  Waker waker(ctx);
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    // Checked before each send, since a peer that keeps reading may never let the loop reach
    // WaitReady. An error drops the count, so the caller does not learn how much went out.
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return Err(TimedOut());
    const ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitReady(ctx, waker, sock, POLLOUT, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
  return sent;
}

Result<size_t> Conn::Read(const Context& ctx, char* buffer, size_t size, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const int sock = static_cast<int>(handle_);
  Waker waker(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    // Tried before any wait, so data that has already arrived is returned even when the deadline
    // has passed; the deadline counts only once there is nothing to read.
    const ssize_t n = recv(sock, buffer, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitReady(ctx, waker, sock, POLLIN, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
}

Status Conn::Close() {
  if (handle_ == kInvalid) return OkStatus();
  const int sock = static_cast<int>(std::exchange(handle_, kInvalid));
  // POSIX leaves the descriptor closed even when close reports an error (Linux does).
  if (close(sock) != 0 && errno != EINTR) return Err(LastSystemError());
  return OkStatus();
}

void Conn::Reset() {
  if (handle_ == kInvalid) return;
  const int sock = static_cast<int>(std::exchange(handle_, kInvalid));
  // Lingering switched on with a time of 0 makes close discard unsent data and send a reset.
  const linger abortive{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(sock);
}

Result<Conn> Listener::Accept(const Context& ctx, Deadline deadline) {
  if (handle_ == kInvalid) return Err("listener is closed");
  const int sock = static_cast<int>(handle_);
  Waker waker(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int conn = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      return ConnAccess::Make(conn, EndpointText(reinterpret_cast<sockaddr*>(&peer), len));
    }
    // ECONNABORTED concerns one peer that gave up while queued, not the listener, so the next
    // connection is tried.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(WaitReady(ctx, waker, sock, POLLIN, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
}

}  // namespace calverin::net
