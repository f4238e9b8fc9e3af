// The system resolver and socket addresses on Windows (WinSock 2).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "core/winutf.h"
#include "net/platform.h"
#include "net/socket_address.h"

namespace calverin::net::internal {

Status startNetworking() {
  // The static initialiser runs once even when threads race here, and its result is kept: after a
  // failed start each later call reports the same error. WSAStartup returns its error code
  // directly, so WSAGetLastError is not consulted.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Err(Wrap("start WinSock", SystemError(started)));
  return OkStatus();
}

Error timedOut() { return Error::System(WSAETIMEDOUT, "i/o timeout"); }

std::optional<IPAddress> ipFromSockaddr(const void* sockaddr, size_t length) {
  return ipFromSocketAddress(sockaddr, length);
}

Result<std::vector<Endpoint>> lookupBlocking(const std::string& host, uint16_t port,
                                             bool numericOnly, bool passive) {
  const std::string what = fmt::format("lookup {}", host);
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV | (numericOnly ? AI_NUMERICHOST : 0) | (passive ? AI_PASSIVE : 0);
  std::wstring wideHost;
  if (!host.empty()) {
    // A NUL inside the host is refused, since c_str() below would otherwise pass on only the part
    // before it.
    auto wide = Utf8ToWide(host, /*rejectNul=*/true);
    if (!wide) return Err(Wrap(what, std::move(wide).error()));
    wideHost = std::move(*wide);
  }
  const std::wstring service = std::to_wstring(port);
  ADDRINFOW* list = nullptr;
  // The wide-character call takes the converted UTF-8 name, so non-ASCII host names do not depend
  // on the process code page.
  const int rc = GetAddrInfoW(host.empty() ? nullptr : wideHost.c_str(), service.c_str(), &hints,
                              &list);
  // Both codes get the same text that the POSIX unit uses, so callers see one message for a name
  // without addresses.
  if (rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA) return Err(Wrap(what, Error("no such host")));
  if (rc != 0) return Err(Wrap(what, SystemError(rc)));
  // The endpoints are copies, which is why the list may be freed right after.
  std::vector<Endpoint> out = endpointsOf(list);
  FreeAddrInfoW(list);
  return out;
}

}  // namespace calverin::net::internal
