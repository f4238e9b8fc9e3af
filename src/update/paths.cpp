/*
 * Picks the base directory, cache before temporary, and appends the fixed subfolders without
 * touching the disk.
 */
#include "update/paths.h"

namespace calverin::update {

std::filesystem::path UpdateDirectoryFrom(const std::filesystem::path& cacheDir, const std::filesystem::path& tempDir) {
  const std::filesystem::path base = cacheDir.empty() ? tempDir : cacheDir;
  return base / "Calverin" / "PrintAgent" / "updates";
}

}  // namespace calverin::update
