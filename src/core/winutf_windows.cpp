/*
 * Converts between UTF-8 and UTF-16 with the Windows calls, each made once to learn the length and
 * once to fill a buffer of exactly that size. Utf8ToWide reports failure as an error, whereas
 * WideToUtf8 returns an empty string.
 */
#include <windows.h>

#include "core/winutf.h"

namespace calverin {

Result<std::wstring> Utf8ToWide(std::string_view text, bool rejectNul) {
  if (rejectNul && text.find('\0') != std::string_view::npos) {
    return Err("invalid argument: text contains a NUL character");
  }
  // Windows treats a zero length as a bad parameter, so empty text must be answered before the
  // call.
  if (text.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return Err(LastSystemError());
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace calverin
