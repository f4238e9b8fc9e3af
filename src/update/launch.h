// Starting the updater program with administrator rights. The desktop program never installs
// anything itself: it hands both packages to the updater through the elevation prompt and
// does not wait for it.
//
// On Windows through ShellExecuteW with the verb "runas"; elsewhere updates come from the
// system's package manager and this fails with a clear message.
//
// Thread-safety: safe from any thread.
#pragma once

#include <filesystem>
#include <string>

#include "core/error.h"

namespace calverin::update {

// "--installer " + the quoted installer path, then " --rollback " + the quoted rollback path
// when one is given. Quoting: double quotes around the path, a backslash before every
// backslash and double quote, non-printable characters as backslash escapes.
std::string UpdaterParameters(const std::filesystem::path& installer, const std::filesystem::path& rollback);

// Starts the updater elevated; an empty rollback path is left out. The system's error when
// the start fails (the operator declining the prompt gives the system's cancellation error).
Status LaunchUpdater(const std::filesystem::path& updater, const std::filesystem::path& installer,
                     const std::filesystem::path& rollback);

}  // namespace calverin::update
