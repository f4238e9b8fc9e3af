#include <windows.h>

#include "core/winutf.h"
#include "storage/paths.h"
#include "storage/paths_platform.h"

namespace calverin::storage {

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  auto wideName = Utf8ToWide(name, true);
  if (!wideName) return std::nullopt;
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName->c_str(), value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return WideToUtf8(value);
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was too small
  }
}

namespace internal {

// Without ProgramData there is no agreed place for the data: the caller reports it.
std::optional<std::string> programDataFallback() { return std::nullopt; }

}  // namespace internal
}  // namespace calverin::storage
