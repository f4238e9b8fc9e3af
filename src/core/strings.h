// ASCII text helpers shared by the wire protocols: white space, letter case and prefixes.
// They never look at bytes above 0x7F, so UTF-8 text passes through them unchanged.
#pragma once

#include <string>
#include <string_view>

namespace calverin::strings {

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool IsSpace(char c);
std::string_view TrimSpace(std::string_view s);

char ToLower(char c);
std::string ToLower(std::string_view s);

// Equal or prefix, comparing ASCII letters without regard to case.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);

}  // namespace calverin::strings
