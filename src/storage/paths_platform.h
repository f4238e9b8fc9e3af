// What the data directory layout needs to know about the platform (paths_posix.cpp,
// paths_windows.cpp). Internal to the storage module.
#pragma once

#include <optional>
#include <string>

namespace calverin::storage::internal {

// The directory standing in for an unset or empty ProgramData; nullopt where a missing
// value is an error.
std::optional<std::string> programDataFallback();

}  // namespace calverin::storage::internal
