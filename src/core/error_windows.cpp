/*
 * Turns Win32 error codes into UTF-8 text and sorts them into conditions callers ask about, so
 * that they need not name a code. LastSystemError captures the calling thread's last code; the
 * predicates later read it back through SystemCode and answer false when the error carries none.
 */
#include <windows.h>

#include "core/error.h"
#include "core/winutf.h"

namespace calverin {

std::string SystemErrorText(long long code) {
  wchar_t* buffer = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own buffer through
  // this argument, hence the cast, and LocalFree must release it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
      reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) {
    return fmt::format("Windows error {}", code);
  }
  std::wstring text(buffer, length);
  LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.pop_back();
  }
  return WideToUtf8(text);
}

Error LastSystemError() { return SystemError(static_cast<long long>(GetLastError())); }

bool IsNoSpace(const Error& err) {
  // ERROR_DISK_QUOTA_EXCEEDED (1295), which mingw-w64's headers leave out.
  constexpr long long kDiskQuotaExceeded = 1295;
  const auto code = SystemCode(err);
  return code && (*code == ERROR_DISK_FULL || *code == ERROR_HANDLE_DISK_FULL || *code == kDiskQuotaExceeded);
}

bool IsOutOfFileHandles(const Error& err) {
  const auto code = SystemCode(err);
  return code && (*code == ERROR_TOO_MANY_OPEN_FILES || *code == ERROR_NO_SYSTEM_RESOURCES);
}

}  // namespace calverin
