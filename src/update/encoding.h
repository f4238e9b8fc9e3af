// Standard Base64 (RFC 4648, with padding) and hexadecimal, as the update manifest, its
// keys and its digests are written.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace calverin::update {

std::string Base64Encode(std::string_view bytes);
// nullopt unless the text is whole groups of four alphabet characters, padded with "=".
std::optional<std::string> Base64Decode(std::string_view text);

std::string HexLower(std::string_view bytes);
// Whether every character is a hexadecimal digit (either case).
bool IsHex(std::string_view text);

}  // namespace calverin::update
