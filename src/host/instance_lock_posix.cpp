#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "host/instance_lock.h"
#include "core/file_io.h"

namespace calverin::host {
namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() override { ::close(fd_); }  // closing the last descriptor releases the flock

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockInstance(const std::filesystem::path& dataRoot) {
  const std::filesystem::path file = dataRoot / kInstanceLockFile;
  // 0600: flock needs only a read descriptor, so a file others could open would let any
  // local user hold the lock and keep the service from starting.
  int fd;
  do {
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    return Err(Wrap("open " + PathToUtf8(file), SystemError(code)));
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) {
      return Err(Error::WithCause(std::string(kAnotherInstanceMessage), SystemError(code)));
    }
    return Err(Wrap("lock " + PathToUtf8(file), SystemError(code)));
  }
  return std::make_unique<FileLock>(fd);
}

}  // namespace calverin::host
