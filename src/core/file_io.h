// File primitives: the data directory's files, the logs, the CA bundles and keys the
// programs read. One implementation per platform (file_io_posix.cpp, file_io_windows.cpp).
//
// Errors carry the operating system's code (errno, or the Win32 code) inspectable through
// SystemCode, and name the operation and path the way the rest of the system reads them:
// "open /var/lib/Calverin/PrintAgent/journal/9.bin: Permission denied".
//
// Permission bits are honoured on POSIX and ignored on Windows, where the data directory
// inherits the access rules of ProgramData. On POSIX the bits are applied explicitly after
// creation, so the process umask cannot narrow them.
//
// Thread-safety: the free functions are safe to call from any thread; one File object must
// not be used by two threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin {

// Directories are readable by everybody so the operator's desktop program can read the logs,
// as ProgramData lets users read on Windows. The secrets are protected by encryption, and
// their files are owner-only besides.
inline constexpr unsigned kDirMode = 0755;
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kSharedFileMode = 0644;

// UTF-8 text <-> path. Windows paths are UTF-16 underneath; POSIX paths are bytes.
std::filesystem::path PathFromUtf8(std::string_view text);
std::string PathToUtf8(const std::filesystem::path& path);

// Creates `dir` and any missing parents with kDirMode. A directory that already exists is
// success; anything else standing in the way fails with the system's error for it. On POSIX
// each directory it creates is made durable (its parent is flushed), so that what is later
// flushed into it survives a power loss with it.
Status MakeDirs(const std::filesystem::path& dir);

// The whole content of a file.
Result<std::string> ReadFile(const std::filesystem::path& path);

// Whether the error (or a cause) says that a file or one of its parents does not exist.
bool IsNotExist(const Error& err);

// Deletes a file; a file that does not exist is success.
Status RemoveFile(const std::filesystem::path& path);

// Renames `from` over `to`, replacing `to` if it exists. On Windows the move is written
// through to the disk before it returns.
Status RenameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes a completed rename in `dir` durable: fsync of the directory on POSIX. Windows has
// nothing to do here (RenameFile writes through).
Status SyncDir(const std::filesystem::path& dir);

// An open file handle, closed when the object goes away (errors of that close are lost:
// call Close to see them).
class File {
 public:
  File() = default;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // A new file that must not exist yet, opened for writing.
  static Result<File> CreateExclusive(const std::filesystem::path& path, unsigned mode);
  // Opens for appending, creating the file if missing. Every write lands at the end.
  // `mode` is applied only when the file is created here.
  static Result<File> OpenAppend(const std::filesystem::path& path, unsigned mode);

  bool IsOpen() const { return handle_ != kNoHandle; }
  const std::filesystem::path& Path() const { return path_; }

  // Sets the permission bits (POSIX); keeps the file writable (Windows).
  Status SetMode(unsigned mode);
  // Writes all of `data` unless an error stops it; `written` receives the count that did
  // reach the file either way.
  Status WriteAll(std::string_view data, size_t* written = nullptr);
  // Flushes the file's data to the storage device.
  Status Sync();
  // The current length in bytes.
  Result<int64_t> Size() const;
  // Cuts the file back to `size` bytes (appending continues from there).
  Status Truncate(int64_t size);
  // Closes the handle; the object is empty afterwards, whatever the result.
  Status Close();

 private:
  File(intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}

  // The platform's descriptor or HANDLE; -1 is both an invalid descriptor and
  // INVALID_HANDLE_VALUE.
  static constexpr intptr_t kNoHandle = -1;
  intptr_t handle_ = kNoHandle;
  std::filesystem::path path_;
};

}  // namespace calverin
