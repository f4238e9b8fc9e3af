#include "desktop/save_diagnostics.h"

#include <random>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/defer.h"
#include "storage/atomic_file.h"
#include "storage/file_io.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;

std::string RandomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}", rng() % 10'000'000'000ULL);
}

// A new empty file named prefix + digits + suffix in `dir`, closed again.
Result<fs::path> CreateUnique(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = dir / storage::PathFromUtf8(fmt::format("{}{}{}", prefix, RandomDigits(), suffix));
    auto file = storage::File::CreateExclusive(candidate, storage::kPrivateFileMode);
    if (file) {
      RETURN_IF_ERROR(file->Close());
      return candidate;
    }
    last = file.error();
    std::error_code ec;
    if (!fs::exists(candidate, ec)) break;  // not a name clash: trying again will not help
  }
  return Err(Wrap("create temporary file", *last));
}

}  // namespace

Status SaveDiagnostics(const fs::path& destination, const fs::path& logsDir, const model::ServiceSnapshot& snapshot,
                       const Exporter& exporter, const fs::path& tempDir) {
  ASSIGN_OR_RETURN(const fs::path temp, CreateUnique(tempDir, kDiagnosticsTempPrefix, kDiagnosticsTempSuffix));
  Defer removeTemp([&] { (void)storage::RemoveFile(temp); });
  RETURN_IF_ERROR(exporter(temp, logsDir, snapshot));

  // The finished archive goes beside the destination under a temporary name first, so the
  // rename that follows replaces the destination in one step.
  const fs::path dir = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  ASSIGN_OR_RETURN(const fs::path staged, CreateUnique(dir, storage::kTempPrefix, ""));
  Defer removeStaged([&] { (void)storage::RemoveFile(staged); });
  std::error_code ec;
  fs::copy_file(temp, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return Err(Errorf("copy diagnostics archive to {}: {}", storage::PathToUtf8(destination), ec.message()));
  }
  // An archive the operator saves is an ordinary file of theirs, not a private temporary one.
  fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                  ec);
  RETURN_IF_ERROR(storage::RenameFile(staged, destination));
  removeStaged.Dismiss();
  return OkStatus();
}

}  // namespace calverin::desktop
