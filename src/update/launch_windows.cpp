/*
 * Starts the updater through the shell's elevation verb and reports only whether it started, not
 * how it ends.
 */
#include <windows.h>
#include <shellapi.h>

#include "core/winutf.h"
#include "update/launch.h"

namespace calverin::update {

Status LaunchUpdater(const std::filesystem::path& updater, const std::filesystem::path& installer,
                     const std::filesystem::path& rollback) {
  ASSIGN_OR_RETURN(const std::wstring parameters, Utf8ToWide(UpdaterParameters(installer, rollback), true));
  // Clears the thread's last error, so that a non-zero code read after a failed start comes from
  // this call and not from older work.
  SetLastError(ERROR_SUCCESS);
  const HINSTANCE started =
      ShellExecuteW(nullptr, L"runas", updater.c_str(), parameters.c_str(), L"", SW_SHOWNORMAL);
  // Values above 32 mean the program was started; anything else is an error.
  if (reinterpret_cast<INT_PTR>(started) > 32) return OkStatus();
  const DWORD code = GetLastError();
  if (code != ERROR_SUCCESS) return Err(SystemError(static_cast<long long>(code)));
  return Err("Windows declined to start the elevated updater");
}

}  // namespace calverin::update
