#include <windows.h>

#include "host/instance_lock.h"
#include "core/file_io.h"

namespace calverin::host {
namespace {

class FileLock final : public InstanceLock {
 public:
  explicit FileLock(HANDLE handle) : handle_(handle) {}
  ~FileLock() override { ::CloseHandle(handle_); }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> LockInstance(const std::filesystem::path& dataRoot) {
  const std::filesystem::path file = dataRoot / kInstanceLockFile;
  // No sharing: while this handle is open, every other open of the file fails with a
  // sharing violation. The system closes the handle when the process ends.
  HANDLE handle = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) {
      return Err(Error::WithCause(std::string(kAnotherInstanceMessage), SystemError(code)));
    }
    return Err(Wrap("open " + PathToUtf8(file), SystemError(code)));
  }
  return std::make_unique<FileLock>(handle);
}

}  // namespace calverin::host
