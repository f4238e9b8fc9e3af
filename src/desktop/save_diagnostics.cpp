#include "desktop/save_diagnostics.h"

#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/defer.h"
#include "storage/atomic_file.h"
#include "core/file_io.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;

std::string RandomDigits() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}", rng() % 10'000'000'000ULL);
}

// A new file named prefix + digits + suffix in `dir`, open for writing.
Result<File> CreateUnique(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                   unsigned mode) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = dir / PathFromUtf8(fmt::format("{}{}{}", prefix, RandomDigits(), suffix));
    auto file = File::CreateExclusive(candidate, mode);
    if (file) return file;
    last = file.error();
    std::error_code ec;
    if (!fs::exists(candidate, ec)) break;  // not a name clash: trying again will not help
  }
  return Err(Wrap("create temporary file", *last));
}

// Streams `from` into `to`.
Status CopyInto(const fs::path& from, File& to) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return Err(Errorf("read {}: cannot open the file", PathToUtf8(from)));
  std::vector<char> buffer(64 * 1024);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n > 0) RETURN_IF_ERROR(to.WriteAll(std::string_view(buffer.data(), n)));
  }
  if (in.bad()) return Err(Errorf("read {}: read error", PathToUtf8(from)));
  return OkStatus();
}

}  // namespace

Status SaveDiagnostics(const fs::path& destination, const fs::path& logsDir, const model::ServiceSnapshot& snapshot,
                       const Exporter& exporter, const fs::path& tempDir) {
  ASSIGN_OR_RETURN(File tempFile,
                   CreateUnique(tempDir, kDiagnosticsTempPrefix, kDiagnosticsTempSuffix, kPrivateFileMode));
  const fs::path temp = tempFile.Path();
  Defer removeTemp([&] { (void)RemoveFile(temp); });
  RETURN_IF_ERROR(tempFile.Close());
  RETURN_IF_ERROR(exporter(temp, logsDir, snapshot));

  // The finished archive goes beside the destination under a temporary name first, so the
  // rename that follows replaces the destination in one step. It is an ordinary file of
  // the operator's, readable like their others.
  const fs::path dir = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
  ASSIGN_OR_RETURN(File staged, CreateUnique(dir, storage::kTempPrefix, "", kSharedFileMode));
  const fs::path stagedPath = staged.Path();
  Defer removeStaged([&] { (void)RemoveFile(stagedPath); });
  RETURN_IF_ERROR(CopyInto(temp, staged), fmt::format("copy diagnostics archive to {}", PathToUtf8(destination)));
  RETURN_IF_ERROR(staged.Close(), fmt::format("copy diagnostics archive to {}", PathToUtf8(destination)));
  RETURN_IF_ERROR(RenameFile(stagedPath, destination));
  removeStaged.Dismiss();
  return OkStatus();
}

}  // namespace calverin::desktop
