/*
 * Asks the system for the host name; the zeroed last byte keeps a cut name terminated.
 */
#include <unistd.h>

#include <climits>
#include <cstring>

#include "engine/hostname.h"

namespace calverin::engine {

std::string ReadHostname() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) return {};
  return std::string(name, strnlen(name, sizeof(name)));
}

}  // namespace calverin::engine
