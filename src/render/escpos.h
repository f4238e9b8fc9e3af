// ESC/POS raster encoding: the whole receipt is one grey image sent as GS v 0 raster bands,
// wrapped in reset, feed and cut. No printer fonts or code pages are used, so every script
// prints the same on every printer.
#pragma once

#include <string>

#include "render/image.h"

namespace calverin::render {

// ESC @, then bands of at most 256 rows (GS v 0, m = 0, bytes per row, rows), then ESC d 4
// and GS V 66 0. A pixel prints when its grey value is below 160. Cannot fail.
std::string EncodeRaster(const GrayImage& page);
// The same for the page the strips make, byte for byte.
std::string EncodeRaster(const StripedPage& page);

}  // namespace calverin::render
