/*
 * Implements the file functions and the File class on Win32 handles. A failure comes back as a
 * system code wrapped with the operation and path, and the code has to be read before another
 * system call can replace it. CreateExclusive and OpenAppend pass a fresh handle to a File, which
 * owns it until Close, destruction or a move. The mode arguments are accepted and have no effect
 * here.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "core/winutf.h"
#include "core/file_io.h"

namespace calverin {
namespace {

namespace fs = std::filesystem;

Error OpError(std::string_view op, const fs::path& path, DWORD code) {
  return Wrap(fmt::format("{} {}", op, PathToUtf8(path)), SystemError(static_cast<long long>(code)));
}

HANDLE HandleOf(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

bool IsDirectory(const fs::path& p) {
  const DWORD attrs = GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Readers and writers share every file fully, so that a reader never makes a concurrent
// rename or delete of the same name fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

}  // namespace

fs::path PathFromUtf8(std::string_view text) {
  auto wide = Utf8ToWide(text);
  if (wide) return fs::path(*wide);
  // Invalid UTF-8 cannot name a Windows file; keep what converts so the error names it.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string PathToUtf8(const fs::path& path) { return WideToUtf8(path.native()); }

Status MakeDirs(const fs::path& dir) {
  fs::path target = dir.lexically_normal();
  if (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  std::vector<fs::path> missing;
  // Collects missing directories from the deepest upwards until something exists. If only C:\data
  // exists, C:\data\a\b yields the list a\b, a, and the second loop runs it backwards, creating a
  // before b.
  for (fs::path p = target; !p.empty(); p = p.parent_path()) {
    const DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return Err(OpError("mkdir", p, ERROR_ALREADY_EXISTS));
      }
      break;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Err(OpError("mkdir", p, code));
    }
    missing.push_back(p);
    // A root is its own parent, so without this stop the walk would never end when the drive is
    // absent.
    if (p == p.parent_path() || !p.has_relative_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const fs::path& p = *it;
    // The root gets into the list only when it could not be found; creating the first directory
    // below it then reports the error.
    if (!p.has_relative_path()) continue;  // a drive or share root cannot be created
    if (!CreateDirectoryW(p.c_str(), nullptr)) {
      const DWORD code = GetLastError();
      // Another process may have created it in between; a directory is all we want.
      if (code == ERROR_ALREADY_EXISTS && IsDirectory(p)) continue;
      return Err(OpError("mkdir", p, code));
    }
  }
  return OkStatus();
}

Result<std::string> ReadFile(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(OpError("open", path, GetLastError()));
  std::string out;
  LARGE_INTEGER size{};
  // The size only saves reallocations. The loop reads until a read returns zero bytes, so a file
  // that grows or shrinks meanwhile is still read to its actual end.
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buffer[64 * 1024];
  for (;;) {
    DWORD n = 0;
    // The leading :: selects the Win32 function; the calverin function of the same name would hide
    // it.
    if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      // Taken before CloseHandle, which may overwrite the thread's last error.
      const DWORD code = GetLastError();
      CloseHandle(h);
      return Err(OpError("read", path, code));
    }
    if (n == 0) break;
    out.append(buffer, n);
  }
  CloseHandle(h);
  return out;
}

bool IsNotExist(const Error& err) {
  const auto code = SystemCode(err);
  // The first code means the last component is missing, the second that a directory above it is.
  return code && (*code == ERROR_FILE_NOT_FOUND || *code == ERROR_PATH_NOT_FOUND);
}

Status RemoveFile(const fs::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return Err(OpError("remove", path, code));
    }
  }
  return OkStatus();
}

Status RenameFile(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails rather than turning into a copy
  // and delete.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = GetLastError();
    return Err(Wrap(fmt::format("rename {} {}", PathToUtf8(from), PathToUtf8(to)),
                    SystemError(static_cast<long long>(code))));
  }
  return OkStatus();
}

Status SyncDir(const fs::path&) { return OkStatus(); }

Result<File> File::CreateExclusive(const fs::path& path, unsigned) {
  // CREATE_NEW makes the existence check and the creation one step, so of two callers racing for a
  // name only one succeeds.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(OpError("open", path, GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), path);
}

Result<File> File::OpenAppend(const fs::path& path, unsigned) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: the system puts every write at the end.
  HANDLE h = CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES,
                         kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only the handle tells failure: OPEN_ALWAYS sets the last error to ERROR_ALREADY_EXISTS even
  // when it opens an existing file successfully.
  if (h == INVALID_HANDLE_VALUE) return Err(OpError("open", path, GetLastError()));
  return File(reinterpret_cast<intptr_t>(h), path);
}

// Works through path_ rather than the handle, so the file must still be under the name it was
// opened with.
Status File::SetMode(unsigned) {
  // Only the read-only attribute maps onto permission bits; a new file never has it.
  const DWORD attrs = GetFileAttributesW(path_.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Err(OpError("chmod", path_, GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0 &&
      !SetFileAttributesW(path_.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY)) {
    return Err(OpError("chmod", path_, GetLastError()));
  }
  return OkStatus();
}

Status File::WriteAll(std::string_view data, size_t* written) {
  size_t done = 0;
  Status status = OkStatus();
  while (done < data.size()) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB: 2.5 GiB
    // takes writes of 1, 1 and 0.5 GiB when each completes in full.
    const size_t chunk = std::min<size_t>(data.size() - done, 1u << 30);
    DWORD n = 0;
    if (!WriteFile(HandleOf(handle_), data.data() + done, static_cast<DWORD>(chunk), &n, nullptr)) {
      status = Err(OpError("write", path_, GetLastError()));
      break;
    }
    // A successful write of nothing would repeat this loop forever, so it is turned into an error.
    if (n == 0) {
      status = Err(OpError("write", path_, ERROR_WRITE_FAULT));
      break;
    }
    done += n;
  }
  if (written != nullptr) *written = done;
  return status;
}

Status File::Truncate(int64_t size) {
  LARGE_INTEGER to{};
  to.QuadPart = size;
  if (!SetFilePointerEx(HandleOf(handle_), to, nullptr, FILE_BEGIN) || !SetEndOfFile(HandleOf(handle_))) {
    return Err(OpError("truncate", path_, GetLastError()));
  }
  return OkStatus();
}

Status File::Sync() {
  if (!FlushFileBuffers(HandleOf(handle_))) return Err(OpError("sync", path_, GetLastError()));
  return OkStatus();
}

Result<int64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(HandleOf(handle_), &size)) return Err(OpError("stat", path_, GetLastError()));
  return static_cast<int64_t>(size.QuadPart);
}

Status File::Close() {
  if (!IsOpen()) return OkStatus();
  HANDLE h = HandleOf(handle_);
  // Cleared before the close, so that a failed close is not tried again by the destructor on a
  // handle value the system may have reused. path_ stays, for the error message.
  handle_ = kNoHandle;
  if (!CloseHandle(h)) return Err(OpError("close", path_, GetLastError()));
  return OkStatus();
}

}  // namespace calverin
