// The sockets libcurl connects through after our address check (platform units).
#pragma once

#include <curl/curl.h>

namespace calverin::render {

// A new socket that is not inherited by child processes; CURL_SOCKET_BAD on failure.
curl_socket_t openStreamSocket(int family, int socktype, int protocol);

// Whether the socket's TCP connection stands (it has a peer).
bool socketConnected(curl_socket_t socket);

}  // namespace calverin::render
