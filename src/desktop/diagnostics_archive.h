// The diagnostics archive that the operator saves for support: the service state as the
// desktop program last saw it and the newest service log files, in one ZIP file.
//
// Entries, in this order, each Deflate-compressed with zero date and time fields:
//   "status.json"     the masked snapshot, indented by two spaces
//   "logs/<name>"     up to five log files, the newest by name, at most 8 MiB each
//
// Support does not need the restaurant's identity or the receipts' content, so the snapshot
// is masked: no restaurant id (snapshot and jobs), no job payloads, job numbers reduced to
// their last four characters, printer errors cut to 180 bytes. The caller's record is left
// as it is.
//
// Log files are streamed into the archive in small pieces, never read whole; a log that
// cannot be read, or that is larger than 8 MiB (a single oversized record), is left out.
//
// Thread-safety: WriteDiagnosticsArchive touches only its arguments and the files it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/error.h"
#include "model/records.h"

namespace calverin::desktop {

inline constexpr size_t kMaxArchivedLogs = 5;
inline constexpr int64_t kMaxArchivedLogSize = 8'388'608;
inline constexpr size_t kMaxArchivedPrinterErrorBytes = 180;

// Writes the archive to `destination`, creating or truncating it. Fails on an empty
// destination, one that cannot be opened, and on any failure while the archive is encoded,
// written or finished; after a failure the destination is removed, so no partial archive
// is left behind.
Status WriteDiagnosticsArchive(const std::filesystem::path& destination, const std::filesystem::path& logsDir,
              const model::ServiceSnapshot& snapshot);

}  // namespace calverin::desktop
