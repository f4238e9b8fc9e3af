/*
 * Winsock counterpart of the socket helpers: the no-inherit flag is part of the creating call, so
 * no later step can fail and need a close.
 */
#include <winsock2.h>

#include "render/fetch_socket.h"

namespace calverin::render {

curl_socket_t openStreamSocket(int family, int socktype, int protocol) {
  const SOCKET s = WSASocketW(family, socktype, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? CURL_SOCKET_BAD : s;
}

bool socketConnected(curl_socket_t socket) {
  sockaddr_storage peer{};
  int length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace calverin::render
