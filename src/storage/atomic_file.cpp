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

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)), steps_(other.steps_) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) (void)steps_->remove(temp_);
}

Status StagedFile::Commit() {
  RETURN_IF_ERROR(steps_->replace(temp_, target_));
  temp_.clear();
  return OkStatus();
}

Result<StagedFile> internal::stageFile(const fs::path& target, std::string_view data, unsigned mode,
                             FileSteps& steps) {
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

  // From here on the temporary file goes with the StagedFile on every way out.
  StagedFile staged(temp, target, steps);
  Defer closeFile([&] {
    if (file.IsOpen()) (void)file.Close();
  });
  RETURN_IF_ERROR(steps.setMode(file, mode));
  RETURN_IF_ERROR(steps.write(file, data));
  RETURN_IF_ERROR(steps.sync(file));
  RETURN_IF_ERROR(steps.close(file));
  return staged;
}

Status DirSync::Flush() {
  MutexLock lock(mu_);
  if (!next_) next_ = std::make_shared<Batch>();
  // The batch joined here has not started its flush, so that flush starts after the
  // caller's rename.
  const std::shared_ptr<Batch> mine = next_;
  ++mine->callers;
  while (!mine->done) {
    if (flushing_) {
      flushed_.Wait(lock);
      continue;
    }
    // Lead this batch: callers from now on join the next one.
    flushing_ = true;
    next_.reset();
    lock.Unlock();
    Status result = steps_.syncDir(dir_);
    lock.Lock();
    mine->result = std::move(result);
    mine->done = true;
    flushing_ = false;
    flushed_.NotifyAll();
  }
  return mine->result;
}

int DirSync::Waiting() {
  MutexLock lock(mu_);
  return next_ ? next_->callers : 0;
}

Status AtomicWrite(const fs::path& target, std::string_view data, unsigned mode, FileSteps& steps) {
  ASSIGN_OR_RETURN(StagedFile staged, internal::stageFile(target, data, mode, steps));
  RETURN_IF_ERROR(staged.Commit());
  // Without this the new name may not survive a power loss even though the data would.
  return steps.syncDir(target.parent_path());
}

}  // namespace calverin::storage
