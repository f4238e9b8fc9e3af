/*
 * Turns a ProgramData value into the set of storage locations and creates the directories among
 * them; the layout is worked out first, and the disk is touched only in Ensure.
 */
#include "storage/paths.h"

#include "core/file_io.h"
#include "storage/paths_platform.h"

namespace calverin::storage {

namespace fs = std::filesystem;

// Works on the path text alone: symbolic links are not followed, and a relative programData such
// as "data" gives the relative root "data/Calverin/PrintAgent".
Paths PathsUnder(const fs::path& programData) {
  // Joining then normalising drops duplicate and trailing separators and resolves "." and
  // "..", so "C:\ProgramData\" and "C:\ProgramData" give the same layout.
  const fs::path root = (programData / "Calverin" / "PrintAgent").lexically_normal();
  auto under = [&](const char* name) { return (root / name).lexically_normal(); };
  return Paths{
      .root = root,
      .credentials = under("credentials.bin"),
      .mappings = under("usb-mappings.bin"),
      .journal = under("journal"),
      .logs = under("logs"),
      .updates = under("updates"),
  };
}

Result<Paths> DefaultPaths(const EnvLookup& env) {
  // Calling an empty std::function would throw, so a null env counts as an unset variable.
  std::optional<std::string> programData = env ? env("ProgramData") : std::nullopt;
  // Unset and empty take the same route: the POSIX fallback yields "/var/lib", while the Windows
  // one yields nullopt and so leads to the error below.
  if (!programData || programData->empty()) programData = internal::programDataFallback();
  if (!programData || programData->empty()) return Err("ProgramData is not configured");
  return PathsUnder(PathFromUtf8(*programData));
}

Result<Paths> DefaultPaths() { return DefaultPaths(ProcessEnvironment); }

Status Ensure(const Paths& paths) {
  // Pointers, because a braced list of paths would copy each one.
  for (const fs::path* dir : {&paths.root, &paths.journal, &paths.logs, &paths.updates}) {
    RETURN_IF_ERROR(MakeDirs(*dir));
  }
  return OkStatus();
}

}  // namespace calverin::storage
