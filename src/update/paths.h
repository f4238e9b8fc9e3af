// Where the desktop program keeps downloaded installers, and where it finds the updater.
//
// Thread-safety: pure functions (they read the environment and the running program's path).
#pragma once

#include <filesystem>

#include "core/error.h"

namespace calverin::update {

// The update working directory: the user's cache directory (the local application data
// folder on Windows) joined with Calverin, PrintAgent and updates; below the system's
// temporary directory instead when there is no usable cache directory. Not created here
// (the downloads create it).
std::filesystem::path UserUpdateDirectory();
// The rule itself, for a given cache directory (empty: none) and temporary directory.
std::filesystem::path UpdateDirectoryFrom(const std::filesystem::path& cacheDir, const std::filesystem::path& tempDir);

// The directory of the running program.
Result<std::filesystem::path> RunningProgramDirectory();
// The updater beside the running program: calverin-print-agent-updater.exe on Windows
// (calverin-print-agent-updater elsewhere).
Result<std::filesystem::path> DefaultUpdaterPath();

}  // namespace calverin::update
