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
// Not synchronised: callers order concurrent replacements of one file themselves (Store does).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/file_io.h"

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

// Replaces `target` with `data`; `mode` is the permission bits of the new file (POSIX).
Status atomicWrite(const std::filesystem::path& target, std::string_view data, unsigned mode,
                   FileSteps& steps = SystemFileSteps());

}  // namespace calverin::storage
