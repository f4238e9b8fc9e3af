#include "storage/atomic_file.h"

#include <random>

#include "core/defer.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;

std::string TempName() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return fmt::format("{}{}", kTempPrefix, random() % 10'000'000'000'000'000'000ull);
}

// Mirrors what a name collision looks like on either platform without naming its code: the
// file exists when we look for it.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

FileSteps& SystemFileSteps() {
  static FileSteps steps;
  return steps;
}

Status atomicWrite(const fs::path& target, std::string_view data, unsigned mode, FileSteps& steps) {
  const fs::path dir = target.parent_path();
  if (!dir.empty()) RETURN_IF_ERROR(steps.makeDirs(dir));

  // A random name that happens to exist already is simply drawn again.
  fs::path temp;
  File file;
  for (int attempt = 0;; ++attempt) {
    temp = dir / TempName();
    auto created = steps.createExclusive(temp, mode);
    if (created) {
      file = std::move(*created);
      break;
    }
    if (attempt >= 100 || !Exists(temp)) return Err(created.error());
  }

  bool renamed = false;
  Defer cleanup([&] {
    if (file.IsOpen()) (void)file.Close();
    if (!renamed) (void)steps.remove(temp);
  });

  RETURN_IF_ERROR(steps.setMode(file, mode));
  RETURN_IF_ERROR(steps.write(file, data));
  RETURN_IF_ERROR(steps.sync(file));
  RETURN_IF_ERROR(steps.close(file));
  RETURN_IF_ERROR(steps.replace(temp, target));
  renamed = true;
  // Without this the new name may not survive a power loss even though the data would.
  return steps.syncDir(dir);
}

}  // namespace calverin::storage
