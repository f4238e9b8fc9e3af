// Linux: the cache directory of the XDG base directory rules, and the running program's
// path from /proc.
#include <cstdlib>
#include <string>

#include "update/paths.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

// An unset variable and an empty one both come back as an empty string.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

fs::path CacheDirectory() {
  const fs::path xdg = Env("XDG_CACHE_HOME");
  // A relative or empty value is passed over for .cache under HOME; without HOME the result is
  // empty, which makes UpdateDirectoryFrom use the temporary directory.
  if (xdg.is_absolute()) return xdg;
  const std::string home = Env("HOME");
  return home.empty() ? fs::path() : fs::path(home) / ".cache";
}

}  // namespace

fs::path UserUpdateDirectory() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) temp = "/tmp";
  return UpdateDirectoryFrom(CacheDirectory(), temp);
}

Result<fs::path> RunningProgramDirectory() {
  std::error_code ec;
  // The link's target is the executable itself, so its parent is the program's directory, whatever
  // the current directory is.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(Wrap("find the running program", SystemError(ec.value())));
  return self.parent_path();
}

Result<fs::path> DefaultUpdaterPath() {
  ASSIGN_OR_RETURN(const fs::path dir, RunningProgramDirectory());
  return dir / "calverin-print-agent-updater";
}

}  // namespace calverin::update
