// UTF-8 helpers shared by the JSON codec, error quoting and text layout.
#pragma once

#include <string>
#include <string_view>

namespace calverin::utf8 {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the bytes there are
// not one (overlong forms, surrogates and values above U+10FFFF are invalid).
size_t SequenceLength(std::string_view s, size_t i);

bool IsValid(std::string_view s);

// Each byte that is not part of a valid sequence becomes U+FFFD.
std::string ToValid(std::string_view s);

// The longest prefix of at most maxBytes bytes that does not end inside a multi-byte
// sequence, for texts cut to a byte limit.
std::string_view Cut(std::string_view s, size_t maxBytes);

// Code points; each invalid byte decodes as U+FFFD.
std::u32string Decode(std::string_view s);
std::string Encode(std::u32string_view s);
void Append(std::string& out, char32_t cp);

}  // namespace calverin::utf8
