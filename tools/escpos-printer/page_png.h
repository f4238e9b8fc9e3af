// Pages as PNG files: the virtual printer writes each decoded page, tests read them back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.h"
#include "escpos_decoder.h"

namespace calverin::escpos {

// Writes the page as an 8-bit grey PNG: printed dots black (0), the rest white (255).
// The file appears complete or not at all (written beside it, then renamed).
Status WritePagePng(const std::filesystem::path& path, const Bitmap& page);

struct GrayPixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height, rows top to bottom
};

// Reads any PNG as 8-bit grey.
Result<GrayPixels> ReadGrayPng(const std::filesystem::path& path);

}  // namespace calverin::escpos
