// Version texts of the Print Agent: four dot-separated decimal numbers ("0.1.0.6"), written
// with or without one leading "v". Numbers compare as numbers, so 0.1.0.10 is newer than
// 0.1.0.9.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace calverin::update {

using VersionNumbers = std::array<int64_t, 4>;

namespace internal {

// Surrounding white space and one leading lower-case "v" are dropped; then exactly four
// parts, each a decimal integer (an optional sign) that is not negative.
Result<VersionNumbers> parseVersion(std::string_view text);

// 1 when a is newer than b, -1 when older, 0 when equal. The first parse error is returned.
Result<int> compareVersions(std::string_view a, std::string_view b);

}  // namespace internal

}  // namespace calverin::update
