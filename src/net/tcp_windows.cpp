// TCP on WinSock. Blocking waits use WSAEventSelect on the socket plus a second event
// that the context's OnDone sets, so the context's end wakes the wait at once without
// touching the socket from another thread.
// SIO_TCP_INFO and TCP_INFO_v0 came with Windows 10 1703 (RS2); the headers show them only
// from that version on. Older systems answer the call with WSAEOPNOTSUPP.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // NTDDI_WIN10_RS2
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>

#include "core/winutf.h"
#include "net/platform.h"
#include "net/tcp.h"

namespace calverin::net {
namespace internal {
namespace {

// WinSock keeps the last error per thread and a later call may replace it, so this has to run
// right after the call that failed, before any cleanup.
Error LastSocketError() { return SystemError(WSAGetLastError()); }

// Event objects of one blocking call: one tied to the socket's network events, one set
// when the context ends. Leaving the call unties the socket again.
class Waiter {
 public:
  // Creates no event objects yet. Arm and Wait make them on demand, so a send or recv that
  // succeeds at once costs none. The context is held by reference and must outlive the Waiter.
  Waiter(const Context& ctx, SOCKET sock, long events) : ctx_(ctx), sock_(sock), events_(events) {}
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter() {
    // Released before the events are closed, because the registered callback sets cancelEvent_ and
    // must not be left holding a closed handle.
    registration_.Release();
    if (socketEvent_ != WSA_INVALID_EVENT) {
      // A null event with mask 0 ends the association, so the next call on this socket can select
      // other events. The socket stays non-blocking afterwards.
      WSAEventSelect(sock_, nullptr, 0);
      WSACloseEvent(socketEvent_);
    }
    if (cancelEvent_ != WSA_INVALID_EVENT) WSACloseEvent(cancelEvent_);
  }

  // Ties the socket to its event. Must come before the operation whose completion is
  // awaited (connect), or before the first attempt of a retried one (send, recv, accept).
  Status Arm() {
    // A repeated call is a no-op. Wait calls Arm itself, so a caller that armed early, such as
    // connectOne or Accept, keeps the association it already has.
    if (socketEvent_ != WSA_INVALID_EVENT) return OkStatus();
    socketEvent_ = WSACreateEvent();
    if (socketEvent_ == WSA_INVALID_EVENT) return Err(LastSocketError());
    if (WSAEventSelect(sock_, socketEvent_, events_) != 0) return Err(LastSocketError());
    return OkStatus();
  }

  // Waits for one of the armed network events; returns the events with their error codes.
  Result<WSANETWORKEVENTS> Wait(Deadline deadline) {
    RETURN_IF_ERROR(Arm());
    if (cancelEvent_ == WSA_INVALID_EVENT) {
      cancelEvent_ = WSACreateEvent();
      if (cancelEvent_ == WSA_INVALID_EVENT) return Err(LastSocketError());
      // The callback copies the handle instead of capturing this, so it touches no Waiter member
      // from the thread that ends the context.
      WSAEVENT ev = cancelEvent_;
      registration_ = ctx_.OnDone([ev] { WSASetEvent(ev); });
    }
    for (;;) {
      // Checked at the top of each round. When the cancel event ends the wait, the code below does
      // nothing with it and this check returns the context's error.
      if (auto err = ctx_.Err()) return Err(std::move(*err));
      DWORD timeoutMs = WSA_INFINITE;
      if (deadline != kNoDeadline) {
        const auto left = deadline - SteadyClock::now();
        if (left <= SteadyClock::duration::zero()) return Err(timedOut());
        // Rounded up, so that a remainder below one millisecond still sleeps. With 0.4 ms left the
        // wait is 1 ms; rounding down would give 0 and spin until the deadline passed.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // WSA_INFINITE is itself a DWORD value, so a very long remainder is capped one below it.
        // Otherwise a finite deadline would turn into an endless wait; after a capped wait the
        // loop simply computes the rest again.
        timeoutMs = ms >= static_cast<long long>(WSA_INFINITE) ? WSA_INFINITE - 1
                                                               : static_cast<DWORD>(ms);
      }
      // The order matters: the wait reports the lowest signalled index, so with both events set
      // the network event is the one returned, and the caller's own context check notices the
      // cancellation in its next round.
      WSAEVENT events[2] = {socketEvent_, cancelEvent_};
      const DWORD rc = WSAWaitForMultipleEvents(2, events, FALSE, timeoutMs, FALSE);
      if (rc == WSA_WAIT_FAILED) return Err(LastSocketError());
      if (rc == WSA_WAIT_EVENT_0) {
        WSANETWORKEVENTS happened{};
        // Besides reading the recorded events, this call resets socketEvent_, which WSACreateEvent
        // made manual-reset. Without the reset the next wait would return immediately.
        if (WSAEnumNetworkEvents(sock_, socketEvent_, &happened) != 0) {
          return Err(LastSocketError());
        }
        if (happened.lNetworkEvents != 0) return happened;
      }
      // Cancellation, a timeout or an empty wake-up: the loop's checks decide.
    }
  }

 private:
  const Context& ctx_;
  SOCKET sock_;
  long events_;
  WSAEVENT socketEvent_ = WSA_INVALID_EVENT;
  WSAEVENT cancelEvent_ = WSA_INVALID_EVENT;
  DoneRegistration registration_;
};

// On a non-blocking socket these codes mean "not finished yet", not failure: the caller waits for
// the event and then retries, or for connect reads the outcome from the event.
bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

// Gives a non-blocking TCP socket that child processes do not inherit. The caller owns it and has
// to close it; on failure nothing is left open.
Result<SOCKET> NewSocket(int family) {
  const SOCKET sock = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (sock == INVALID_SOCKET) return Err(LastSocketError());
  u_long nonBlocking = 1;
  if (ioctlsocket(sock, FIONBIO, &nonBlocking) != 0) {
    // Taken before closesocket, which could replace the thread's last error.
    Error err = LastSocketError();
    closesocket(sock);
    return Err(std::move(err));
  }
  return sock;
}

// Numeric flags keep this from asking a name server, so it does not stall on DNS. An address that
// cannot be formatted gives "?" instead of an error, as the text is not worth failing a connection
// for.
std::string EndpointText(const sockaddr* addr, int len) {
  wchar_t host[NI_MAXHOST];
  wchar_t serv[NI_MAXSERV];
  if (GetNameInfoW(addr, len, host, NI_MAXHOST, serv, NI_MAXSERV,
                   NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  return JoinHostPort(WideToUtf8(host), static_cast<uint16_t>(_wtoi(serv)));
}

// The connection's TCP state and counters; nullopt where the system cannot tell.
Result<std::optional<TCP_INFO_v0>> TcpInfo(SOCKET sock) {
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD length = 0;
  if (WSAIoctl(sock, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &length, nullptr,
               nullptr) != 0) {
    const int code = WSAGetLastError();
    if (code == WSAEOPNOTSUPP) return std::optional<TCP_INFO_v0>{};
    return Err(SystemError(code));
  }
  return std::optional<TCP_INFO_v0>{info};
}

}  // namespace

// Starts a non-blocking connect and waits for FD_CONNECT until the deadline or the context's end.
// On success the caller owns the returned socket, still non-blocking and no longer tied to an
// event, because the inner block destroys the Waiter before the return.
Result<intptr_t> connectOne(const Context& ctx, const Endpoint& endpoint, Deadline deadline) {
  ASSIGN_OR_RETURN(const SOCKET sock, NewSocket(endpoint.family));
  auto fail = [sock](Error err) {
    closesocket(sock);
    return Err(std::move(err));
  };
  {
    Waiter waiter(ctx, sock, FD_CONNECT);
    if (auto armed = waiter.Arm(); !armed) return fail(std::move(armed).error());
    const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
    if (connect(sock, addr, endpoint.length) != 0) {
      const int code = WSAGetLastError();
      if (!WouldBlock(code)) return fail(SystemError(code));
      auto events = waiter.Wait(deadline);
      if (!events) return fail(std::move(events).error());
      // For a pending connect the wake-up alone does not mean success. The result sits in the
      // error slot for FD_CONNECT: 0 when connected, otherwise a code such as WSAECONNREFUSED.
      if ((events->lNetworkEvents & FD_CONNECT) != 0 && events->iErrorCode[FD_CONNECT_BIT] != 0) {
        return fail(SystemError(events->iErrorCode[FD_CONNECT_BIT]));
      }
    }
  }
  return static_cast<intptr_t>(sock);
}

void closeSocket(intptr_t socket) { closesocket(static_cast<SOCKET>(socket)); }

Result<BoundSocket> listenOn(const Endpoint& endpoint, const ListenOptions& options) {
  ASSIGN_OR_RETURN(const SOCKET sock, NewSocket(endpoint.family));
  // The argument is evaluated before the body runs, so in fail(LastSocketError()) the code is read
  // before closesocket can change it.
  auto fail = [sock](Error err) {
    closesocket(sock);
    return Err(std::move(err));
  };
  const BOOL on = TRUE;
  // Has to precede bind to take effect. It keeps another socket from binding the same address and
  // port, even one that sets SO_REUSEADDR. The result is not checked, so a refusal does not stop
  // the listener.
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  // Set before listen, so that accepted connections start with this size. Zero or less leaves the
  // system's default.
  if (options.receiveBuffer > 0) {
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&options.receiveBuffer),
               sizeof options.receiveBuffer);
  }
  const auto* addr = reinterpret_cast<const sockaddr*>(endpoint.storage.data());
  if (bind(sock, addr, endpoint.length) != 0) return fail(LastSocketError());
  // With options.accept false the socket is bound but does not listen: the port is held and
  // connection attempts are not taken.
  if (options.accept && listen(sock, options.backlog) != 0) return fail(LastSocketError());
  sockaddr_storage bound{};
  int len = sizeof bound;
  // Asks for the address really bound. When the endpoint names port 0 the system picks a free
  // port, and this is how the caller learns it.
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return fail(LastSocketError());
  return BoundSocket{static_cast<intptr_t>(sock), EndpointText(reinterpret_cast<sockaddr*>(&bound), len),
                     ntohs(bound.ss_family == AF_INET6
                               ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                               : reinterpret_cast<sockaddr_in*>(&bound)->sin_port)};
}

// Unlike NewSocket, this leaves the socket blocking and without the overlapped flag, and takes
// type and protocol from the caller. Returns -1 on failure; the reason stays in WSAGetLastError.
intptr_t openStreamSocket(int family, int type, int protocol) {
  const SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<intptr_t>(s);
}

// A peer address exists once a connection is established. This asks the local stack and sends
// nothing, so true does not prove that the peer is still there.
bool socketConnected(intptr_t socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return getpeername(static_cast<SOCKET>(socket), reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace internal

using internal::EndpointText;
using internal::LastSocketError;
using internal::timedOut;
using internal::Waiter;
using internal::WouldBlock;

// Returns how many bytes the system has taken into its send buffer, which is not yet delivery;
// FinishSending waits for the acknowledgement. An error carries no count, even if earlier chunks
// went out.
Result<size_t> Conn::SendAll(const Context& ctx, std::string_view data, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const SOCKET sock = static_cast<SOCKET>(handle_);
  Waiter waiter(ctx, sock, FD_WRITE | FD_CLOSE);
  size_t sent = 0;
  while (sent < data.size()) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return Err(timedOut());
    // send takes an int length, so large data goes in pieces of at most 1 GiB: 2.5 GiB needs at
    // least three calls.
    const int chunk = static_cast<int>(std::min<size_t>(data.size() - sent, 1 << 30));
    const int n = send(sock, data.data() + sent, chunk, 0);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) break;
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (WouldBlock(code)) {
      auto events = waiter.Wait(deadline);
      if (!events) return Err(std::move(events).error());
      // FD_CLOSE without an error means that the peer ended its own sending direction. Ours may
      // still be open, so the loop tries send again and lets it decide.
      if ((events->lNetworkEvents & FD_CLOSE) != 0 && events->iErrorCode[FD_CLOSE_BIT] != 0) {
        return Err(SystemError(events->iErrorCode[FD_CLOSE_BIT]));
      }
      continue;
    }
    return Err(SystemError(code));
  }
  return sent;
}

bool AcknowledgementObservable() {
  // Asked once, of a loopback connection: some systems answer only for connected sockets.
  static const bool observable = [] {
    if (!internal::startNetworking()) return false;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    bool yes = false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof addr;
    // The port starts as 0, so bind picks a free one, and getsockname writes it into addr for
    // connect to use. No accept is needed: the system completes the handshake through the backlog,
    // so this blocking connect returns on a single thread.
    if (listener != INVALID_SOCKET && client != INVALID_SOCKET &&
        bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(listener, 1) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length) == 0 &&
        connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      auto info = internal::TcpInfo(client);
      yes = info && info->has_value();
    }
    if (client != INVALID_SOCKET) closesocket(client);
    if (listener != INVALID_SOCKET) closesocket(listener);
    return yes;
  }();
  return observable;
}

// Ends the sending direction and polls the TCP state until the peer has acknowledged everything.
// The handle stays open: reading is still possible, and the caller still has to close it, after
// success and after failure.
Status Conn::FinishSending(const Context& ctx, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const SOCKET sock = static_cast<SOCKET>(handle_);
  if (shutdown(sock, SD_SEND) != 0) return Err(Wrap("end of stream", LastSocketError()));
  const auto notAcknowledged = [](unsigned long bytes, Error cause) {
    return Err(Wrap(fmt::format("{} bytes not acknowledged", bytes), std::move(cause)));
  };
  // Kept outside the loop, so that a failing query can still report the count from the previous
  // look.
  unsigned long inFlight = 0;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    auto info = internal::TcpInfo(sock);
    if (!info) return notAcknowledged(inFlight, std::move(info).error());
    // Without the counters (before Windows 10 1703, Wine) nothing more can be learnt: the
    // end of the stream is on its way, as it always was.
    if (!info->has_value()) return OkStatus();
    const TCP_INFO_v0& tcp = **info;
    inFlight = tcp.BytesInFlight;
    switch (tcp.State) {
      // Our FIN is acknowledged, and with it every byte sent before it.
      case TCPSTATE_FIN_WAIT_2:
      case TCPSTATE_TIME_WAIT:
        return OkStatus();
      case TCPSTATE_CLOSED: {
        // Either the peer closed first and then acknowledged our FIN, or it reset the
        // connection; a look at the receiving side tells which.
        char byte;
        // MSG_PEEK leaves waiting data in place for a later Read. A result of 0 is the peer's
        // orderly end and 1 is unread data; both show that there was no reset.
        if (recv(sock, &byte, 1, MSG_PEEK) >= 0) return OkStatus();
        const int code = WSAGetLastError();
        return notAcknowledged(inFlight, SystemError(code == WSAEWOULDBLOCK ? WSAECONNRESET : code));
      }
      // States such as FIN_WAIT_1, CLOSING or LAST_ACK still have our FIN unacknowledged, so the
      // polling goes on.
      default:
        break;
    }
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) {
      return notAcknowledged(inFlight, timedOut());
    }
    // Acknowledgements come without an event to wait for: a short sleep between looks.
    if (!ctx.SleepUntil(std::min(SteadyClock::now() + pause, deadline))) {
      return notAcknowledged(inFlight, *ctx.Err());
    }
    // Sleeps grow 1, 2, 4, 8, 16 and then stay at 20 ms: a nearby peer is noticed quickly, and a
    // slow one costs few queries.
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Returns as soon as some bytes are there, so a result may be shorter than size. For a non-zero
// size, 0 means that the peer has ended its stream. The deadline is looked at when there is
// nothing to read; data already waiting is returned even after it.
Result<size_t> Conn::Read(const Context& ctx, char* buffer, size_t size, Deadline deadline) {
  if (handle_ == kInvalid) return Err("connection is closed");
  const SOCKET sock = static_cast<SOCKET>(handle_);
  Waiter waiter(ctx, sock, FD_READ | FD_CLOSE);
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    const int chunk = static_cast<int>(std::min<size_t>(size, 1 << 30));
    const int n = recv(sock, buffer, chunk, 0);
    if (n >= 0) return static_cast<size_t>(n);
    const int code = WSAGetLastError();
    if (code == WSAEINTR) continue;
    if (WouldBlock(code)) {
      auto events = waiter.Wait(deadline);
      if (!events) return Err(std::move(events).error());
      // The events are not examined: the next recv gives the data, the end of the stream or the
      // error by itself.
      continue;
    }
    return Err(SystemError(code));
  }
}

Status Conn::Close() {
  if (handle_ == kInvalid) return OkStatus();
  // The handle is cleared before closing, so a second Close, or a Reset after it, does nothing and
  // cannot hit a socket that has since received the same number.
  const SOCKET sock = static_cast<SOCKET>(std::exchange(handle_, kInvalid));
  if (closesocket(sock) != 0) return Err(LastSocketError());
  return OkStatus();
}

void Conn::Reset() {
  if (handle_ == kInvalid) return;
  const SOCKET sock = static_cast<SOCKET>(std::exchange(handle_, kInvalid));
  // Linger on with a time of zero makes closesocket drop unsent data and send a reset instead of a
  // normal end of stream, so the peer cannot take a cut-off transfer for a complete one.
  const linger abortive{1, 0};
  setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive),
             sizeof abortive);
  closesocket(sock);
}

Result<Conn> Listener::Accept(const Context& ctx, Deadline deadline) {
  if (handle_ == kInvalid) return Err("listener is closed");
  const SOCKET sock = static_cast<SOCKET>(handle_);
  Waiter waiter(ctx, sock, FD_ACCEPT);
  RETURN_IF_ERROR(waiter.Arm());
  for (;;) {
    if (auto err = ctx.Err()) return Err(std::move(*err));
    sockaddr_storage peer{};
    int len = sizeof peer;
    const SOCKET conn = accept(sock, reinterpret_cast<sockaddr*>(&peer), &len);
    if (conn != INVALID_SOCKET) {
      // An accepted socket inherits the listener's event selection: untie it and keep it
      // non-blocking and private to this process.
      WSAEventSelect(conn, nullptr, 0);
      u_long nonBlocking = 1;
      ioctlsocket(conn, FIONBIO, &nonBlocking);
      SetHandleInformation(reinterpret_cast<HANDLE>(conn), HANDLE_FLAG_INHERIT, 0);
      return ConnAccess::Make(static_cast<intptr_t>(conn),
                              EndpointText(reinterpret_cast<sockaddr*>(&peer), len));
    }
    const int code = WSAGetLastError();
    // WSAECONNRESET here means that a client gave up before it was accepted. That concerns the one
    // connection, not the listener, so the loop goes on to the next.
    if (code == WSAEINTR || code == WSAECONNRESET) continue;
    if (!WouldBlock(code)) return Err(SystemError(code));
    auto events = waiter.Wait(deadline);
    if (!events) return Err(std::move(events).error());
  }
}

}  // namespace calverin::net
