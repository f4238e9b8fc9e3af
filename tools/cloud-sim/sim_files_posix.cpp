/*
 * Replaces a file in one step: the text goes to a randomly named temporary file in the target's
 * directory, is flushed to disk and then renamed over the target, so a reader finds the old
 * content or the new, not a part. Failures up to the rename remove the temporary file and leave
 * the target as it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "sim_pki.h"

namespace calverin::cloudsim {

namespace fs = std::filesystem;

Status WriteFileAtomically(const fs::path& path, std::string_view text, fs::perms perms) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err(Errorf("create {}: {}", dir.string(), ec.message()));

  std::random_device rd;
  const fs::path temp = dir / fmt::format(".calverin-sim-{:08x}{:08x}", rd(), rd());
  // Created with the final permission bits, so a key is never readable by others even for a
  // moment.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                        static_cast<mode_t>(perms));
  if (fd < 0) return Err(Wrap(fmt::format("create {}", temp.string()), LastSystemError()));
  auto fail = [&](std::string_view what) {
    // The error is built first, since close and unlink may change errno.
    Error err = Wrap(fmt::format("{} {}", what, temp.string()), LastSystemError());
    ::close(fd);
    ::unlink(temp.c_str());
    return Err(std::move(err));
  };
  for (size_t done = 0; done < text.size();) {
    // A write may take only part of the text, so the loop continues from the bytes done.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The umask can clear bits of the mode given to open; this sets them exactly.
  if (::fchmod(fd, static_cast<mode_t>(perms)) != 0) return fail("set permissions of");
  if (::fsync(fd) != 0) return fail("flush");
  // Not through fail, which would close the descriptor twice.
  if (::close(fd) != 0) {
    Error err = Wrap(fmt::format("close {}", temp.string()), LastSystemError());
    ::unlink(temp.c_str());
    return Err(std::move(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = Wrap(fmt::format("replace {}", path.string()), LastSystemError());
    ::unlink(temp.c_str());
    return Err(std::move(err));
  }
  // The rename itself is durable only once the directory is flushed.
  if (const int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirfd >= 0) {
    (void)::fsync(dirfd);
    ::close(dirfd);
  }
  return OkStatus();
}

}  // namespace calverin::cloudsim
