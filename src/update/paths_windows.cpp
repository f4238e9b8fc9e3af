// Windows: the local application data folder, and the running program's own path.
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <string>
#include <vector>

#include "update/paths.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

fs::path LocalAppData() {
  PWSTR folder = nullptr;
  fs::path out;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder)) && folder != nullptr) {
    out = fs::path(folder);
  }
  // The folder string must be freed whether or not the call succeeded; freeing null does nothing.
  // The path above already holds its own copy.
  CoTaskMemFree(folder);
  return out;
}

}  // namespace

fs::path UserUpdateDirectory() {
  wchar_t temp[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  return UpdateDirectoryFrom(LocalAppData(), fs::path(std::wstring(temp, n > MAX_PATH ? 0 : n)));
}

Result<fs::path> RunningProgramDirectory() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return Err(Wrap("find the running program", LastSystemError()));
    // A path that does not fit is cut off and the count equals the buffer size, so only a smaller
    // count proves the path whole. Otherwise the buffer doubles, 260 to 520 to 1040, and the call
    // is repeated.
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n)).parent_path();
    buffer.resize(buffer.size() * 2);
  }
}

Result<fs::path> DefaultUpdaterPath() {
  ASSIGN_OR_RETURN(const fs::path dir, RunningProgramDirectory());
  return dir / L"calverin-print-agent-updater.exe";
}

}  // namespace calverin::update
