/*
 * Opens a POSIX socket and marks it close-on-exec in a second step, and tests for a connection by
 * asking the kernel for the peer's address.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "render/fetch_socket.h"

namespace calverin::render {

curl_socket_t openStreamSocket(int family, int socktype, int protocol) {
  const int fd = ::socket(family, socktype, protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    ::close(fd);
    // The caller gets no descriptor on this path, so it was closed here first.
    return CURL_SOCKET_BAD;
  }
  return fd;
}

bool socketConnected(curl_socket_t socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace calverin::render
