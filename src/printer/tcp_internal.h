// What the portable part of the TCP layer (tcp.cpp) needs from the platform units
// (tcp_posix.cpp, tcp_windows.cpp). Not for use outside the TCP layer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "printer/tcp.h"

namespace calverin::printer::tcp {

namespace internal {

// A socket address as the system's resolver returns it (sockaddr_storage sized).
struct Endpoint {
  std::array<unsigned char, 128> storage{};
  int length = 0;
  int family = 0;
};

// Starts the platform's socket library once (WinSock); nothing on POSIX.
Status StartNetworking();

// The addresses of `host` (all IPv4 and IPv6) for a stream connection to `port`. With
// `numericOnly` only address literals are accepted and no name service is asked. An
// empty host means the local machine (for dialling) or every address (with `passive`).
Result<std::vector<Endpoint>> ResolveAddresses(const std::string& host, uint16_t port,
                                               bool numericOnly, bool passive);

// Connects a new non-blocking socket to one address. Returns the socket handle.
Result<intptr_t> ConnectOne(const Context& ctx, const Endpoint& endpoint, Deadline deadline);

// The error of a passed time limit: "i/o timeout" with the system's timed-out code.
Error TimedOut();

}  // namespace internal

struct ConnAccess {
  static Conn Make(intptr_t handle, std::string remote) {
    Conn c;
    c.handle_ = handle;
    c.remote_ = std::move(remote);
    return c;
  }
};

}  // namespace calverin::printer::tcp
