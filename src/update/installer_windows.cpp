// The Windows parts of the updater's steps: where the system's own programs live, reading
// a package's version, and holding a package open against replacement.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>

#include <vector>

#include "core/file_io.h"
#include "core/winutf.h"
#include "update/installer.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

Result<fs::path> SystemDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return Err(Wrap("find the system directory", LastSystemError()));
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    buffer.resize(n + 1);
  }
}

class SystemDirectoryPrograms final : public ProgramLocator {
 public:
  Result<fs::path> Locate(SystemProgram program) const override {
    ASSIGN_OR_RETURN(const fs::path system, SystemDirectory());
    switch (program) {
      case SystemProgram::kMsiexec: return system / L"msiexec.exe";
      case SystemProgram::kServiceControl: return system / L"sc.exe";
    }
    return Err("unknown system program");
  }
};

// An MSIHANDLE closed on every way out.
struct MsiHandle {
  MSIHANDLE h = 0;
  ~MsiHandle() {
    if (h != 0) MsiCloseHandle(h);
  }
};

Error MsiError(std::string_view what, UINT code) { return Wrap(what, SystemError(code)); }

class WindowsInstallerPackages final : public PackageReader {
 public:
  Result<std::string> ProductVersion(const fs::path& package) const override {
    MsiHandle db;
    // MSIDBOPEN_READONLY: nothing is written to the package.
    if (UINT rc = MsiOpenDatabaseW(package.c_str(), MSIDBOPEN_READONLY, &db.h); rc != ERROR_SUCCESS) {
      return Err(MsiError("open the package's database", rc));
    }
    MsiHandle view;
    if (UINT rc = MsiDatabaseOpenViewW(db.h, L"SELECT `Value` FROM `Property` WHERE `Property`='ProductVersion'",
                                       &view.h);
        rc != ERROR_SUCCESS) {
      return Err(MsiError("query the package's properties", rc));
    }
    if (UINT rc = MsiViewExecute(view.h, 0); rc != ERROR_SUCCESS) return Err(MsiError("query the package's properties", rc));
    MsiHandle record;
    if (UINT rc = MsiViewFetch(view.h, &record.h); rc != ERROR_SUCCESS) {
      if (rc == ERROR_NO_MORE_ITEMS) return Err("the package has no ProductVersion");
      return Err(MsiError("read the package's ProductVersion", rc));
    }
    std::vector<wchar_t> value(64);
    for (;;) {
      DWORD length = static_cast<DWORD>(value.size());
      const UINT rc = MsiRecordGetStringW(record.h, 1, value.data(), &length);
      if (rc == ERROR_MORE_DATA && length < 4096) {
        value.resize(length + 1);
        continue;
      }
      if (rc != ERROR_SUCCESS) return Err(MsiError("read the package's ProductVersion", rc));
      return WideToUtf8(std::wstring_view(value.data(), length));
    }
  }
};

}  // namespace

const ProgramLocator& SystemPrograms() {
  static const SystemDirectoryPrograms programs;
  return programs;
}

const PackageReader& SystemPackages() {
  static const WindowsInstallerPackages packages;
  return packages;
}

Result<PackageHold> PackageHold::Take(const fs::path& package) {
  // Readers (the signature check, the Windows Installer) may open it too; nobody may write,
  // rename or delete it while it is held.
  // A link (symbolic link, junction, any reparse point) is opened as itself, never followed;
  // a directory opens too (FILE_FLAG_BACKUP_SEMANTICS), so that it is refused as what it is.
  const HANDLE h =
      CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Err(Wrap(fmt::format("open {}", PathToUtf8(package)), LastSystemError()));
  }
  PackageHold hold(reinterpret_cast<intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return Err(Errorf("{} is not a regular file", PathToUtf8(package)));
  }
  return hold;
}

PackageHold::~PackageHold() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace calverin::update
