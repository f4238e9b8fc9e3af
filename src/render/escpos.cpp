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
  const int fullBytes = w / 8;
  const int bands = (h + kBandRows - 1) / kBandRows;
  // The whole stream is sized up front and filled in place: a receipt is written once per
  // job and per test page, and appending byte by byte was most of its cost.
  std::string out(2 + static_cast<size_t>(bands) * 8 + static_cast<size_t>(bytesPerRow) * h + 7,
                  '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  *o++ = 0x1B;
  *o++ = 0x40;
  for (int top = 0; top < h; top += kBandRows) {
    const int rows = std::min(kBandRows, h - top);
    const uint8_t header[8] = {0x1D, 0x76, 0x30, 0x00,
                               static_cast<uint8_t>(bytesPerRow & 0xFF),
                               static_cast<uint8_t>((bytesPerRow >> 8) & 0xFF),
                               static_cast<uint8_t>(rows & 0xFF),
                               static_cast<uint8_t>((rows >> 8) & 0xFF)};
    o = std::copy(std::begin(header), std::end(header), o);
    for (int y = top; y < top + rows; ++y) {
      const uint8_t* row = page.pixels.data() + static_cast<size_t>(y) * w;
      for (int j = 0; j < fullBytes; ++j) {
        const uint8_t* p = row + j * 8;
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) byte = (byte << 1) | (p[k] < kInkThreshold ? 1u : 0u);
        *o++ = static_cast<uint8_t>(byte);
      }
      if (fullBytes < bytesPerRow) {
        // The last byte of a row whose width is not a multiple of 8: the bits past the page
        // stay 0.
        unsigned byte = 0;
        for (int k = 0; k < w - fullBytes * 8; ++k) {
          if (row[fullBytes * 8 + k] < kInkThreshold) byte |= 0x80u >> k;
        }
        *o++ = static_cast<uint8_t>(byte);
      }
    }
  }
  const uint8_t tail[7] = {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00};
  std::copy(std::begin(tail), std::end(tail), o);
  return out;
}

}  // namespace calverin::render
