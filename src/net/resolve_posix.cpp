// The system resolver and socket addresses on POSIX systems.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/socket_wait.h"
#include "net/platform.h"
#include "net/socket_address.h"

namespace calverin::net::internal {

// Exists so that portable code can call it unconditionally before any socket work.
Status startNetworking() { return OkStatus(); }

Error timedOut() { return IoTimedOut(); }

std::optional<IPAddress> ipFromSockaddr(const void* sockaddr, size_t length) {
  return ipFromSocketAddress(sockaddr, length);
}

Result<std::vector<Endpoint>> lookupBlocking(const std::string& host, uint16_t port,
                                             bool numericOnly, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type and protocol keeps the list from repeating each address once per socket
  // type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  const std::string service = std::to_string(port);
  addrinfo* list = nullptr;
  // A null host selects the local machine, or the wildcard address when AI_PASSIVE is set; with a
  // host given, AI_PASSIVE has no effect.
  const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) {
    const std::string what = fmt::format("lookup {}", host);
    // EAI_SYSTEM carries no reason of its own; the cause is in errno.
    if (rc == EAI_SYSTEM) return Err(Wrap(what, LastSystemError()));
    if (rc == EAI_NONAME || rc == EAI_NODATA) return Err(Wrap(what, Error("no such host")));
    return Err(Wrap(what, Error(gai_strerror(rc))));
  }
  // endpointsOf copies each address, so the list can be freed before returning. The error paths
  // above have no list to free.
  std::vector<Endpoint> out = endpointsOf(list);
  freeaddrinfo(list);
  return out;
}

}  // namespace calverin::net::internal
