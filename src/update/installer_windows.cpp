// The Windows parts of the updater's steps: where the system's own programs live, and
// holding a package open against replacement.
#include <windows.h>

#include <vector>

#include "core/file_io.h"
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

}  // namespace

const ProgramLocator& SystemPrograms() {
  static const SystemDirectoryPrograms programs;
  return programs;
}

Result<PackageHold> PackageHold::Take(const fs::path& package) {
  // Readers (the signature check, the Windows Installer) may open it too; nobody may write,
  // rename or delete it while it is held.
  const HANDLE h = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return Err(Wrap(fmt::format("open {}", PathToUtf8(package)), LastSystemError()));
  }
  return PackageHold(reinterpret_cast<intptr_t>(h));
}

PackageHold::~PackageHold() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

}  // namespace calverin::update
