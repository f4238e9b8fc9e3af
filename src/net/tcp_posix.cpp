// TCP on POSIX sockets. Blocking waits are the cancellable socket wait (core/socket_wait.h).
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/socket_wait.h"
#include "net/platform.h"
#include "net/tcp.h"

namespace calverin::net {
namespace internal {
namespace {

// Reading SO_ERROR also clears it, so a pending error is seen once and callers must use the
// returned value. If the query itself fails, its errno is returned instead.
int SocketError(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

std::string EndpointText(const sockaddr* addr, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  // The numeric flags keep this from asking a name service, which could block.
  if (getnameinfo(addr, len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(host, static_cast<uint16_t>(std::atoi(serv)));
}

}  // namespace

// Starts the connect, waits until the socket is writable, then asks for the outcome. The caller
// owns the returned handle; on failure the socket is closed here.
Result<intptr_t> connectOne(const Context& ctx, const Endpoint& endpoint, Deadline deadline) {
  const int sock = socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return Err(LastSystemError());
  // The error is built before this runs, so close() cannot overwrite the errno it came from.
  auto fail = [sock](Error err) {
    close(sock);
    return Err(std::move(err));
  };
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
  if (connect(sock, addr, static_cast<socklen_t>(endpoint.length)) == 0) return sock;
  // After EINTR the connection attempt goes on in the background just as after EINPROGRESS, so
  // both wait rather than call connect again.
  if (errno != EINPROGRESS && errno != EINTR) return fail(LastSystemError());
  SocketWaiter waiter(ctx);
  if (auto ready = waiter.Wait(sock, POLLOUT, deadline); !ready) {
    return fail(std::move(ready).error());
  }
  // A socket becomes writable when the connect fails as well as when it succeeds; only SO_ERROR
  // tells the two apart.
  if (const int err = SocketError(sock); err != 0) return fail(SystemError(err));
  return sock;
}

void closeSocket(intptr_t socket) { close(static_cast<int>(socket)); }

Result<BoundSocket> listenOn(const Endpoint& endpoint, const ListenOptions& options) {
  const int sock = socket(endpoint.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) return Err(LastSystemError());
  auto fail = [sock](Error err) {
    close(sock);
    return Err(std::move(err));
  };
  const int on = 1;
  // Lets a restarted listener bind its port while old connections on it are still in TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (options.receiveBuffer > 0) {
    // Set before listen, because accepted sockets inherit the size from the listening one.
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
  if (bind(sock, addr, static_cast<socklen_t>(endpoint.length)) != 0) return fail(LastSystemError());
  if (options.accept && listen(sock, options.backlog) != 0) return fail(LastSystemError());
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks the socket for its address, since a request for port 0 is settled only by bind. The port
  // is in network byte order, hence ntohs below.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(LastSystemError());
  return BoundSocket{sock, EndpointText(reinterpret_cast<sockaddr*>(&bound), len),
                     ntohs(bound.ss_family == AF_INET6
                               ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port)};
}

intptr_t openStreamSocket(int family, int type, int protocol) {
  // Setting close-on-exec at creation leaves no gap in which another thread's fork and exec could
  // inherit the socket. It stays blocking unless the caller's type says otherwise.
  const int fd = socket(family, type | SOCK_CLOEXEC, protocol);
  return fd < 0 ? -1 : fd;
}

bool socketConnected(intptr_t socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return getpeername(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace internal

using internal::EndpointText;
using internal::SocketError;
using internal::timedOut;

// Sends first and waits only when the send buffer is full. An error after a partial send does not
// tell how much went out; empty data returns 0 at once.
Result<size_t> Conn::SendAll(const Context& ctx, std::string_view data, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const int sock = static_cast<int>(handle_);
  SocketWaiter waiter(ctx);
  size_t sent = 0;
  while (sent < data.size()) {
    // Checked on every round, because a peer that reads fast enough may never let the loop reach
    // the wait below.
    if (auto err = ctx.Err()) return Err(std::move(*err));
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return Err(timedOut());
    const ssize_t n = send(sock, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // The buffer is full; the same remainder is tried again once there is room.
      RETURN_IF_ERROR(waiter.Wait(sock, POLLOUT, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
  return sent;
}

bool AcknowledgementObservable() { return true; }

// Ends the sending side, then polls until the peer's TCP has acknowledged all data. That does not
// show that the application has read it. The handle stays open, so replies can still be read and
// Close is still needed.
Status Conn::FinishSending(const Context& ctx, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const int sock = static_cast<int>(handle_);
  // SIOCOUTQ counts the sequence space sent or queued but not yet acknowledged. The FIN that
  // shutdown queues takes one place in it, so one left over means all data is acknowledged.
  const auto unacknowledged = [sock]() -> Result<int> {
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) != 0) return Err(LastSystemError());
    // With 500 bytes and the FIN outstanding the count is 501 and the result 500. Once the FIN is
    // acknowledged too the count is 0, and max keeps the result from becoming -1.
    return std::max(queued - 1, 0);
  };
  const auto notAcknowledged = [](int bytes, Error cause) {
    return Err(Wrap(fmt::format("{} bytes not acknowledged", bytes), std::move(cause)));
  };
  if (shutdown(sock, SHUT_WR) != 0) {
    // Only a connection that is already gone refuses: its pending error says why.
    const int code = SocketError(sock);
    return Err(Wrap("end of stream", SystemError(code != 0 ? code : errno)));
  }
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    ASSIGN_OR_RETURN(const int left, unacknowledged());
    // Tested before errors and the deadline, so complete delivery counts as success even if either
    // has come up meanwhile.
    if (left == 0) return OkStatus();
    // A reset leaves the unacknowledged count where it stood and the error pending.
    if (const int code = SocketError(sock); code != 0) return notAcknowledged(left, SystemError(code));
    tcp_info info{};
    socklen_t length = sizeof info;
    // Covers a connection that is closed with data outstanding but has no pending error left to
    // report; without this the loop would run on until the deadline or the context's end.
    if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && info.tcpi_state == TCP_CLOSE) {
      return notAcknowledged(left, SystemError(ECONNRESET));
    }
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) {
      return notAcknowledged(left, timedOut());
    }
    // Acknowledgements come without an event to wait for: a short sleep between looks.
    if (!ctx.SleepUntil(std::min(SteadyClock::now() + pause, deadline))) {
      return notAcknowledged(left, *ctx.Err());
    }
    // The pauses run 1, 2, 4, 8, 16 and then 20 ms: quick answers are noticed early and slow ones
    // cost few wake-ups.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

Result<size_t> Conn::Read(const Context& ctx, char* buffer, size_t size, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  return SocketWaiter(ctx).Receive(static_cast<int>(handle_), buffer, size, deadline);
}

// The handle is given up before closing, so a second call returns OK. An interrupted close is not
// repeated, because the descriptor number may already belong to another thread's file.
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
  // Lingering switched on with a time of zero makes close() discard unsent data and send a reset.
  const linger abortive{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  close(sock);
}

// Takes a waiting connection before looking at the deadline, which is applied only in the wait; a
// connection already queued is returned even if the time is up.
Result<Conn> Listener::Accept(const Context& ctx, Deadline deadline) {
  if (handle_ == kInvalid) return Err("listener is closed");
  const int sock = static_cast<int>(handle_);
  SocketWaiter waiter(ctx);
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are given again.
    const int conn = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (conn >= 0) {
      return ConnAccess::Make(conn, EndpointText(reinterpret_cast<sockaddr*>(&peer), len));
    }
    // ECONNABORTED concerns one peer that gave up before being accepted; the listener itself still
    // works.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      RETURN_IF_ERROR(waiter.Wait(sock, POLLIN, deadline));
      continue;
    }
    return Err(LastSystemError());
  }
}

}  // namespace calverin::net
