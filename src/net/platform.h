// What the portable units of the network layer need from the platform units
// (resolve_posix.cpp and tcp_posix.cpp, or their _windows twins). Not for use outside
// src/net.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/resolve.h"
#include "net/tcp.h"

namespace calverin::net::internal {

// Starts the platform's socket library once (WinSock); nothing on POSIX.
Status startNetworking();

// The error of a passed time limit: "i/o timeout" with the system's timed-out code.
Error timedOut();

// The system resolver's blocking call. With `numericOnly` only address literals are
// accepted and no name service is asked; with `passive` an empty host means every address
// (for listening) instead of the local machine.
Result<std::vector<Endpoint>> lookupBlocking(const std::string& host, uint16_t port,
                                             bool numericOnly, bool passive);

// The address in a socket address (sockaddr_in or sockaddr_in6); nullopt for others.
std::optional<IPAddress> ipFromSockaddr(const void* sockaddr, size_t length);

// Connects a new non-blocking socket to one address. Returns the socket handle.
Result<intptr_t> connectOne(const Context& ctx, const Endpoint& endpoint, Deadline deadline);

// A listening (or, without options.accept, only bound) non-blocking socket, with its
// bound address and port.
struct BoundSocket {
  intptr_t handle;
  std::string address;
  uint16_t port;
};
Result<BoundSocket> listenOn(const Endpoint& endpoint, const ListenOptions& options);

// Closes a socket, ignoring the result.
void closeSocket(intptr_t socket);

// A new socket that child processes do not inherit, for connections that another library
// drives (libcurl); -1 on failure.
intptr_t openStreamSocket(int family, int type, int protocol);
// Whether the socket's TCP connection stands (it has a peer).
bool socketConnected(intptr_t socket);

}  // namespace calverin::net::internal

namespace calverin::net {

struct ConnAccess {
  static Conn Make(intptr_t handle, std::string remote) {
    Conn c;
    c.handle_ = handle;
    c.remote_ = std::move(remote);
    return c;
  }
  static Listener MakeListener(internal::BoundSocket bound) {
    Listener l;
    l.handle_ = bound.handle;
    l.address_ = std::move(bound.address);
    l.port_ = bound.port;
    return l;
  }
};

}  // namespace calverin::net
