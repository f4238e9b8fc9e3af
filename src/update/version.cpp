#include "update/version.h"

#include <charconv>
#include <limits>

#include "core/strings.h"

namespace calverin::update {
namespace {

// A decimal integer with an optional sign that fits 64 bits.
bool ParseInteger(std::string_view s, int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t magnitude = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || ptr != s.data() + s.size()) return false;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  if (magnitude > limit) return false;
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

Result<VersionNumbers> internal::parseVersion(std::string_view text) {
  text = strings::TrimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  VersionNumbers numbers{};
  size_t count = 0;
  std::string_view parts[5];
  for (size_t start = 0;;) {
    const size_t dot = text.find('.', start);
    if (count < 5) parts[count] = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 4) return Err("version must contain four numeric components");
  for (size_t i = 0; i < 4; ++i) {
    if (!ParseInteger(parts[i], numbers[i]) || numbers[i] < 0) return Err("version contains an invalid component");
  }
  return numbers;
}

Result<int> internal::compareVersions(std::string_view a, std::string_view b) {
  ASSIGN_OR_RETURN(const VersionNumbers x, parseVersion(a));
  ASSIGN_OR_RETURN(const VersionNumbers y, parseVersion(b));
  for (size_t i = 0; i < 4; ++i) {
    if (x[i] != y[i]) return x[i] > y[i] ? 1 : -1;
  }
  return 0;
}

}  // namespace calverin::update
