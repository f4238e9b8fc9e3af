/*
 * Refuses every launch with a fixed message; the three paths are ignored and nothing starts.
 */
#include "update/launch.h"

namespace calverin::update {

Status LaunchUpdater(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&) {
  return Err("updates on this system come from its package manager; install the new version from there");
}

}  // namespace calverin::update
