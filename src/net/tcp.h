// TCP with a context: the network printers' transport, the virtual printer and the tests.
//
// Every call that can block takes a Context and returns as soon as it ends: the platform
// units wait on the socket and on a wake-up signal that the context's OnDone raises, so a
// cancelled context aborts a connect, a send, a read or an accept at once. Time limits
// are absolute steady-clock deadlines; the errors of a passed limit are the system's
// "timed out" error (kind System, ETIMEDOUT or WSAETIMEDOUT).
//
// Sockets are non-blocking and not inherited by child processes. Sending never raises
// SIGPIPE. On Windows the first use starts WinSock.
//
// Thread-safety: a Conn or Listener is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "net/resolve.h"

namespace calverin::net {

// Splits "host:port" or "[v6-literal]:port". The port must be decimal 0..65535.
Result<std::pair<std::string, uint16_t>> SplitHostPort(std::string_view address);
// The reverse: brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

// One connected TCP stream, closed (gracefully) when destroyed.
class Conn {
 public:
  Conn() = default;
  Conn(Conn&& other) noexcept { *this = std::move(other); }
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool valid() const { return handle_ != kInvalid; }
  // "host:port" of the peer, as dialled or as accepted.
  const std::string& remote() const { return remote_; }

  // Sends all of `data` in order. Returns the byte count handed to the system, which is
  // less than data.size() only when sending stalled without an error; a send error, the
  // deadline or the context's end is an error.
  Result<size_t> SendAll(const Context& ctx, std::string_view data, Deadline deadline);
  // Reads what is available, waiting for at least one byte; 0 at the end of the stream.
  Result<size_t> Read(const Context& ctx, char* buffer, size_t size, Deadline deadline);
  // Closes the connection and reports the result. Safe to call twice.
  Status Close();
  // Closes with a reset (RST) instead of the orderly end of the stream.
  void Reset();

 private:
  friend struct ConnAccess;
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  std::string remote_;
};

// Resolves the host (every IPv4 and IPv6 address) and connects to the addresses in turn
// until one answers. The whole dial, name resolution included, ends at `deadline` or when
// the context ends. Errors read "dial <address>: <cause>".
Result<Conn> Dial(const Context& ctx, std::string_view address, Deadline deadline);

struct ListenOptions {
  int backlog = 128;
  // Receive buffer of accepted connections in bytes (0: the system's default). Small
  // buffers make a peer that does not read stall its sender sooner.
  int receiveBuffer = 0;
  // false: bind the address but never listen, so the port stays taken and connection
  // attempts are refused, as by a host whose printer port is closed.
  bool accept = true;
};

class Listener {
 public:
  Listener() = default;
  Listener(Listener&& other) noexcept { *this = std::move(other); }
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // "127.0.0.1:0" picks a free port; "[::1]:9100", ":9100" (every IPv4 address) likewise.
  static Result<Listener> Listen(std::string_view address, ListenOptions options = {});

  // The bound address with the actual port.
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }

  // Waits for the next connection.
  Result<Conn> Accept(const Context& ctx, Deadline deadline = kNoDeadline);
  void Close();

 private:
  friend struct ConnAccess;
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace calverin::net
