#include "render/escpos.h"

#include <algorithm>

namespace calverin::render {

namespace {
constexpr int kBandRows = 256;
constexpr uint8_t kInkThreshold = 160;
}  // namespace

std::string EncodeRaster(const GrayImage& page) {
  const int w = std::max(page.width, 0);
  const int h = std::max(page.height, 0);
  const int bytesPerRow = (w + 7) / 8;
  const int bands = (h + kBandRows - 1) / kBandRows;
  std::string out;
  out.reserve(2 + static_cast<size_t>(bands) * 8 + static_cast<size_t>(bytesPerRow) * h + 7);
  out += "\x1B\x40";
  for (int top = 0; top < h; top += kBandRows) {
    const int rows = std::min(kBandRows, h - top);
    const char header[8] = {0x1D, 0x76, 0x30, 0x00,
                            static_cast<char>(bytesPerRow & 0xFF),
                            static_cast<char>((bytesPerRow >> 8) & 0xFF),
                            static_cast<char>(rows & 0xFF),
                            static_cast<char>((rows >> 8) & 0xFF)};
    out.append(header, sizeof header);
    for (int y = top; y < top + rows; ++y) {
      const uint8_t* row = page.pixels.data() + static_cast<size_t>(y) * w;
      for (int j = 0; j < bytesPerRow; ++j) {
        uint8_t byte = 0;
        const int x0 = j * 8;
        const int n = std::min(8, w - x0);
        for (int k = 0; k < n; ++k) {
          if (row[x0 + k] < kInkThreshold) byte |= static_cast<uint8_t>(0x80 >> k);
        }
        out.push_back(static_cast<char>(byte));
      }
    }
  }
  out += "\x1B\x64\x04\x1D\x56\x42";
  out.push_back('\0');
  return out;
}

}  // namespace calverin::render
