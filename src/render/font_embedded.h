// The receipt font compiled into the program: Noto Sans SC Regular (SIL Open Font License).
#pragma once

#include <cstdint>
#include <span>

namespace calverin::render {

// The TrueType file's bytes. They live in read-only data for the life of the process.
std::span<const uint8_t> EmbeddedFontData();

}  // namespace calverin::render
