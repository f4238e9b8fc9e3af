// Socket addresses as both socket APIs lay them out (BSD sockets and WinSock share the
// structures). Only for the platform units, which include it after their socket headers.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <vector>

#include "net/resolve.h"

namespace calverin::net::internal {

inline std::optional<IPAddress> ipFromSocketAddress(const void* address, size_t length) {
  using Family = decltype(sockaddr::sa_family);
  if (address == nullptr || length < offsetof(sockaddr, sa_family) + sizeof(Family)) return std::nullopt;
  Family family;
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof family);
  if (family == AF_INET && length >= sizeof(sockaddr_in)) {
    sockaddr_in sin;
    std::memcpy(&sin, address, sizeof sin);
    const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
    return IPAddress::V4(b[0], b[1], b[2], b[3]);
  }
  if (family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    sockaddr_in6 sin6;
    std::memcpy(&sin6, address, sizeof sin6);
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), &sin6.sin6_addr, 16);
    return IPAddress::V6(bytes);
  }
  return std::nullopt;
}

// The endpoints of a resolver's answer list (addrinfo or ADDRINFOW).
template <typename AddressInfo>
std::vector<Endpoint> endpointsOf(const AddressInfo* list) {
  std::vector<Endpoint> out;
  for (const AddressInfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(Endpoint::storage)) continue;
    Endpoint e;
    std::memcpy(e.storage.data(), ai->ai_addr, ai->ai_addrlen);
    e.length = static_cast<int>(ai->ai_addrlen);
    e.family = ai->ai_family;
    out.push_back(e);
  }
  return out;
}

}  // namespace calverin::net::internal
