/*
 * Gathers the real components a Program is built from into one aggregate that borrows the IPC
 * client and the clock by reference.
 */
#include "calverin/build_settings.h"
#include "desktop/diagnostics_archive.h"
#include "desktop/program.h"
#include "update/checker.h"
#include "update/paths.h"

namespace calverin::desktop {
namespace {

std::shared_ptr<update::Client> updateClient() {
  auto checker = update::NewChecker(update::DefaultManifestURL(), build::kUpdatePublicKey);
  // No checker means a null client rather than an error, so the program still starts.
  if (!checker) return nullptr;
  return update::NewUpdateClient(std::move(*checker));
}

}  // namespace

// The caller keeps `client` alive; a missing updater path becomes an empty path.
ProgramDeps ProductionDeps(ipc::Client& client, const storage::Paths& paths) {
  return ProgramDeps{
      .client = client,
      .logs = paths.logs,
      .exporter = WriteDiagnosticsArchive,
      .updates = updateClient(),
      .appVersion = std::string(build::kVersion),
      .updaterPath = update::DefaultUpdaterPath().value_or(std::filesystem::path()),
      .downloadDir = update::UserUpdateDirectory(),
      .clock = SystemClock(),
  };
}

}  // namespace calverin::desktop
