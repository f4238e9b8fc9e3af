#include <cstdlib>

#include "storage/paths.h"
#include "storage/paths_platform.h"

namespace calverin::storage {

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

namespace internal {

// Linux has no ProgramData; /var/lib is where services keep state.
std::optional<std::string> programDataFallback() { return std::string("/var/lib"); }

}  // namespace internal
}  // namespace calverin::storage
