#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "core/file_io.h"

namespace calverin {
namespace {

namespace fs = std::filesystem;

// The code comes in by value because formatting the message may change errno. OpError("open",
// "/a/b", ENOENT) yields "open /a/b: " followed by the system's text, with the kSystem error as
// cause.
Error OpError(std::string_view op, const fs::path& path, int code) {
  return Wrap(fmt::format("{} {}", op, PathToUtf8(path)), SystemError(code));
}

int FdOf(intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

fs::path PathFromUtf8(std::string_view text) { return fs::path(std::string(text)); }

std::string PathToUtf8(const fs::path& path) { return path.string(); }

Status MakeDirs(const fs::path& dir) {
  const fs::path target = dir.lexically_normal();
  // Walk up to the nearest existing ancestor, then create downwards, so an existing tree
  // costs one stat and nothing is created outside the missing part.
  std::vector<fs::path> missing;
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err(OpError("mkdir", p, ENOTDIR));
      break;
    }
    if (errno != ENOENT) return Err(OpError("mkdir", p, errno));
    missing.push_back(p);
    if (p == p.parent_path() || p.relative_path().empty()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const fs::path& p = *it;
    if (p.filename().empty()) continue;  // a trailing separator names its parent again
    if (::mkdir(p.c_str(), kDirMode) != 0) {
      const int code = errno;
      struct stat st {};
      // Another process may have created it in between; a directory is all we want.
      if (code == EEXIST && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Err(OpError("mkdir", p, code));
    }
    // The umask may have taken bits away that the desktop program needs to read the logs.
    if (::chmod(p.c_str(), kDirMode) != 0) return Err(OpError("chmod", p, errno));
    // The new name lives in its parent: without this a power loss may take the directory
    // away, and with it every file flushed into it since.
    RETURN_IF_ERROR(SyncDir(p.parent_path()));
  }
  return OkStatus();
}

Result<std::string> ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(OpError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint that saves reallocations. The loop reads until end of file, so a file
  // that grows, or reports size 0 yet has content, is still read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may set errno itself.
      const int code = errno;
      ::close(fd);
      return Err(OpError("read", path, code));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsNotExist(const Error& err) {
  const auto code = SystemCode(err);
  return code && *code == ENOENT;
}

Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Err(OpError("remove", path, errno));
  return OkStatus();
}

Status RenameFile(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    // Saved first: the order in which Wrap's arguments are evaluated is unspecified, and building
    // the text may change errno.
    const int code = errno;
    return Err(Wrap(fmt::format("rename {} {}", PathToUtf8(from), PathToUtf8(to)),
                    SystemError(code)));
  }
  return OkStatus();
}

Status SyncDir(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const fs::path target = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(OpError("sync directory", target, errno));
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  // Some file systems cannot sync a directory and say so with EINVAL; their renames are
  // as durable as they get.
  if (rc != 0 && code != EINVAL) return Err(OpError("sync directory", target, code));
  return OkStatus();
}

// O_EXCL makes an existing name fail with EEXIST. The umask still applies to `mode` here; SetMode
// sets the exact bits.
Result<File> File::CreateExclusive(const fs::path& path, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(mode));
  if (fd < 0) return Err(OpError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenAppend(const fs::path& path, unsigned mode) {
  // The exclusive attempt shows whether this call created the file, so an existing file's bits are
  // left alone.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC,
                  static_cast<mode_t>(mode));
  if (fd >= 0) {
    // Created here: the umask must not hide the log from the desktop program.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      const int code = errno;
      ::close(fd);
      return Err(OpError("chmod", path, code));
    }
    return File(fd, path);
  }
  if (errno != EEXIST) return Err(OpError("open", path, errno));
  fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return Err(OpError("open", path, errno));
  return File(fd, path);
}

Status File::SetMode(unsigned mode) {
  if (::fchmod(FdOf(handle_), static_cast<mode_t>(mode)) != 0) {
    return Err(OpError("chmod", path_, errno));
  }
  return OkStatus();
}

// write may accept only part of the data. With 10 bytes and a first result of 4, the next call
// starts at offset 4 and asks for 6; if that one fails, `written` is 4 and the error is returned.
// Empty data succeeds without a call.
Status File::WriteAll(std::string_view data, size_t* written) {
  size_t done = 0;
  Status status = OkStatus();
  while (done < data.size()) {
    const ssize_t n = ::write(FdOf(handle_), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      status = Err(OpError("write", path_, errno));
      break;
    }
    // No progress and no error would repeat forever, so it is reported as EIO.
    if (n == 0) {
      status = Err(OpError("write", path_, EIO));
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written != nullptr) *written = done;
  return status;
}

Status File::Truncate(int64_t size) {
  if (::ftruncate(FdOf(handle_), static_cast<off_t>(size)) != 0) return Err(OpError("truncate", path_, errno));
  return OkStatus();
}

Status File::Sync() {
  if (::fsync(FdOf(handle_)) != 0) return Err(OpError("sync", path_, errno));
  return OkStatus();
}

Result<int64_t> File::Size() const {
  struct stat st {};
  if (::fstat(FdOf(handle_), &st) != 0) return Err(OpError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Status File::Close() {
  if (!IsOpen()) return OkStatus();
  const int fd = FdOf(handle_);
  handle_ = kNoHandle;
  // The descriptor is gone after close even when it reports EINTR; never retry.
  if (::close(fd) != 0 && errno != EINTR) return Err(OpError("close", path_, errno));
  return OkStatus();
}

}  // namespace calverin
