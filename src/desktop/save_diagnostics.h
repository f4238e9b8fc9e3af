// Saving the diagnostics archive where the operator chose.
//
// The archive is written to a temporary file first and reaches the destination only once it
// is complete: it is copied beside the destination and renamed over it, so the destination
// holds either what it held before or the whole archive, never a half-written one.
#pragma once

#include <filesystem>
#include <functional>

#include "core/error.h"
#include "model/records.h"

namespace calverin::desktop {

// Writes the archive for `snapshot` and the logs in `logsDir` into `file`.
using Exporter = std::function<Status(const std::filesystem::path& file, const std::filesystem::path& logsDir,
                                      const model::ServiceSnapshot& snapshot)>;

// The temporary file's name: this prefix, random digits and the suffix, in `tempDir`.
inline constexpr std::string_view kDiagnosticsTempPrefix = "calverin-print-agent-diagnostics-";
inline constexpr std::string_view kDiagnosticsTempSuffix = ".zip";

// Exports into a new temporary file in `tempDir`, then puts the finished archive at
// `destination`. The temporary file is removed on every way out.
Status SaveDiagnostics(const std::filesystem::path& destination, const std::filesystem::path& logsDir,
                       const model::ServiceSnapshot& snapshot, const Exporter& exporter,
                       const std::filesystem::path& tempDir = std::filesystem::temp_directory_path());

}  // namespace calverin::desktop
