// Atomic replacement of a file: the target holds either its old bytes or all of the new
// ones, also after a crash or a power loss.
//
// Steps: create the target's directory (with parents); create a temporary file
// ".calverin-<random digits>" beside the target; apply the permission bits; write all bytes;
// flush them to the device; close; rename over the target; make the rename durable (fsync of
// the directory on POSIX; on Windows the move itself is written through). A failure at any
// step leaves the target untouched and removes the temporary file. A crash in between can
// leave a ".calverin-" file behind; nothing depends on it and readers skip it by name.
//
// AtomicWrite runs every step. Writers that replace many files in one directory at the same
// time (the print journal) run the steps up to the flushed temporary file on their own
// (stageFile), rename (StagedFile::Commit), and then share one directory flush (DirSync):
// the flush is the costly step, and one flush makes every rename before it durable.
//
// Not synchronised: callers order concurrent replacements of one file themselves (Store does).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/file_io.h"
#include "core/mutex.h"

namespace calverin::storage {

// The file-system steps of a replacement. The base class performs them for real; tests
// derive from it to make one step fail the way a full disk or a failing device would.
class FileSteps {
 public:
  virtual ~FileSteps() = default;
  virtual Status makeDirs(const std::filesystem::path& dir) { return MakeDirs(dir); }
  virtual Result<File> createExclusive(const std::filesystem::path& path, unsigned mode) {
    return File::CreateExclusive(path, mode);
  }
  virtual Status setMode(File& file, unsigned mode) { return file.SetMode(mode); }
  virtual Status write(File& file, std::string_view data) { return file.WriteAll(data); }
  virtual Status sync(File& file) { return file.Sync(); }
  virtual Status close(File& file) { return file.Close(); }
  virtual Status replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return RenameFile(from, to);
  }
  virtual Status syncDir(const std::filesystem::path& dir) { return SyncDir(dir); }
  virtual Status remove(const std::filesystem::path& path) { return RemoveFile(path); }
};

// The real steps.
FileSteps& SystemFileSteps();

// The prefix of temporary files; listings of the data directory ignore such names.
inline constexpr std::string_view kTempPrefix = ".calverin-";

// A temporary file beside its target, written, flushed and closed, waiting to be renamed
// over the target. Dropping it without a successful Commit removes it.
class StagedFile {
 public:
  StagedFile(std::filesystem::path temp, std::filesystem::path target, FileSteps& steps)
      : temp_(std::move(temp)), target_(std::move(target)), steps_(&steps) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the temporary file over the target. Not yet durable: flush the target's
  // directory (DirSync::Flush, or FileSteps::syncDir) before relying on it.
  Status Commit();

  const std::filesystem::path& Target() const { return target_; }

 private:
  std::filesystem::path temp_;  // empty once renamed or moved from
  std::filesystem::path target_;
  FileSteps* steps_;
};

namespace internal {

// Every step up to the rename: the temporary file beside `target` holds `data`, flushed to
// the device; `mode` is its permission bits (POSIX).
Result<StagedFile> stageFile(const std::filesystem::path& target, std::string_view data,
                             unsigned mode, FileSteps& steps = SystemFileSteps());

}  // namespace internal

// Makes renames and removals in one directory durable, with one directory flush shared by
// every caller that is waiting for one when it starts (group commit).
//
// A caller finishes its rename or removal, then calls Flush, which returns once a flush of
// the directory that started after that call has completed. One caller at a time flushes;
// the callers that arrive meanwhile wait, and the first of them to wake flushes once for
// all of them. Each caller gets the result of the flush that covered it, errors included.
//
// Thread-safety: safe for concurrent use. No lock is held across the flush.
class DirSync {
 public:
  DirSync(std::filesystem::path dir, FileSteps& steps) : dir_(std::move(dir)), steps_(steps) {}
  DirSync(const DirSync&) = delete;
  DirSync& operator=(const DirSync&) = delete;

  Status Flush();

  // How many callers wait for a flush that has not started yet.
  int Waiting();

 private:
  // The callers of one flush: joined until the flush starts, then its outcome.
  struct Batch {
    int callers = 0;
    bool done = false;
    Status result;
  };

  const std::filesystem::path dir_;
  FileSteps& steps_;
  Mutex mu_;
  CondVar flushed_;
  std::shared_ptr<Batch> next_ GUARDED_BY(mu_);  // joined by callers until its flush starts
  bool flushing_ GUARDED_BY(mu_) = false;
};

// Replaces `target` with `data`; `mode` is the permission bits of the new file (POSIX).
Status AtomicWrite(const std::filesystem::path& target, std::string_view data, unsigned mode,
                   FileSteps& steps = SystemFileSteps());

}  // namespace calverin::storage
