// getaddrinfo and socket addresses on Windows (Winsock 2; libcurl's global start-up has
// already called WSAStartup).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>

#include "render/address_resolver.h"

namespace calverin::render {

// The length is checked against the full struct of the claimed family, so a short buffer gives
// nullopt and is not read past its end. Copying into a local struct avoids relying on the
// alignment of the caller's pointer. Port and IPv6 scope id are dropped.
std::optional<IPAddress> IPFromSockaddr(const void* sockaddr, size_t length) {
  if (sockaddr == nullptr || length < sizeof(ADDRESS_FAMILY)) return std::nullopt;
  ADDRESS_FAMILY family;
  std::memcpy(&family, sockaddr, sizeof family);
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, sockaddr, sizeof sin);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    return IPAddress::V4(b[0], b[1], b[2], b[3]);
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, sockaddr, sizeof sin6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
    return IPAddress::V6(bytes);
  }
  return std::nullopt;
}

Result<std::vector<IPAddress>> lookupHostBlocking(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // One socket type keeps getaddrinfo from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // These two codes mean the name has no address; other failures keep the system's error text.
    if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Err(fmt::format("lookup {}: no such host", host));
    return Err(Wrap(fmt::format("lookup {}", host), SystemError(rc)));
  }
  std::vector<IPAddress> out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto ip = IPFromSockaddr(ai->ai_addr, ai->ai_addrlen);
    // Entries of other families are skipped, and repeats are dropped while the resolver's order is
    // kept.
    if (ip && std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(*ip);
  }
  freeaddrinfo(list);
  return out;
}

}  // namespace calverin::render
