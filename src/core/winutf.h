// UTF-8 <-> UTF-16 conversion for the Windows units. Only *_windows.cpp files include this.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin {

// Fails on invalid UTF-8 and, when `rejectNul` is set, on an embedded NUL character.
Result<std::wstring> Utf8ToWide(std::string_view text, bool rejectNul = false);
// Unpaired surrogates become U+FFFD.
std::string WideToUtf8(std::wstring_view text);

}  // namespace calverin
