/*
 * Builds the updater's parameters as one UTF-8 string, which the Windows LaunchUpdater widens
 * before passing it on.
 */
#include "update/launch.h"

#include "core/file_io.h"

namespace calverin::update {

std::string UpdaterParameters(const std::filesystem::path& installer, const std::filesystem::path& rollback) {
  std::string text = "--installer " + Quote(PathToUtf8(installer));
  if (!rollback.empty()) text += " --rollback " + Quote(PathToUtf8(rollback));
  return text;
}

}  // namespace calverin::update
