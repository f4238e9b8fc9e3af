#include "core/sequence_checker.h"

#include <cstdio>
#include <cstdlib>

namespace calverin::internal {

void WrongThread(std::string_view owner, std::source_location where) {
  // Straight to stderr and out: the program is already in a state it was not written for,
  // and a logger might itself be what runs on the wrong thread.
  std::fprintf(stderr, "%s:%u: %s: called off its thread (it belongs to %.*s)\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), static_cast<int>(owner.size()),
               owner.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace calverin::internal
