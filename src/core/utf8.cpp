/*
 * Validates, repairs, cuts and converts UTF-8 text. SequenceLength decides what is valid: IsValid,
 * ToValid and Decode advance by its result, and where it gives 0, ToValid and Decode emit one
 * replacement character and move on a single byte. Encode builds its output through Append, while
 * Cut looks only at the byte patterns near the limit.
 */
#include "core/utf8.h"

namespace calverin::utf8 {

// Reads s[i] unchecked, so i must be below s.size().
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  size_t n;
  // The smallest code point that needs n bytes; anything lower is an overlong form.
  char32_t min;
  char32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2; min = 0x80; cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3; min = 0x800; cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4; min = 0x10000; cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // For example, C1 81 has the right bit patterns but yields 0x41, below the two-byte minimum of
  // 0x80, so it is refused.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsValid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const size_t n = SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string ToValid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = SequenceLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view Cut(std::string_view s, size_t maxBytes) {
  // Past this check s[maxBytes], the first byte left out, exists and can be tested.
  if (s.size() <= maxBytes) return s;
  const auto continuation = [&](size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  // Back off to the start of the sequence the limit falls in (at most three continuation
  // bytes); a run of stray continuation bytes is cut where the limit says.
  size_t end = maxBytes;
  while (end > 0 && maxBytes - end < 3 && continuation(end)) --end;
  // For 61 E2 82 AC with a limit of 3, the loop steps back from AC over 82 to the lead byte E2 at
  // index 1, so only 61 is kept.
  if (continuation(end)) end = maxBytes;
  return s.substr(0, end);
}

void Append(std::string& out, char32_t cp) {
  // Values UTF-8 cannot carry are replaced first, so each branch below writes a valid sequence.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string Decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t n = SequenceLength(s, i);
    if (n == 0) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The sequence has already passed validation, so the lead byte's payload bits can be masked
    // out by length and the rest shifted in without checks.
    char32_t cp = n == 1 ? b0 : n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string Encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) Append(out, cp);
  return out;
}

}  // namespace calverin::utf8
