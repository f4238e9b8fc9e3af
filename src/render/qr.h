// QR codes for receipts (ISO/IEC 18004): error correction level M, the smallest version
// that holds the data, the 4-module quiet zone around the symbol.
//
// Thread-safety: safe to call from any thread (the encoder library keeps its shared tables
// behind its own lock).
#pragma once

#include <string_view>

#include "core/error.h"
#include "render/image.h"

namespace calverin::render {

// Modules of quiet zone on each side of the symbol.
inline constexpr int kQrQuietZone = 4;

// The code for `data` (bytes as given, not trimmed) as a black-on-white grey image of
// size x size pixels spanning the symbol and its quiet zone; every pixel takes the colour
// of the module under its centre. Fails with "content too long to encode" when no
// version holds the data.
Result<GrayImage> QrImage(std::string_view data, int size);

}  // namespace calverin::render
