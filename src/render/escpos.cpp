#include "render/escpos.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace calverin::render {

namespace {
constexpr int kBandRows = 256;
constexpr uint8_t kInkThreshold = 160;

// Whether 32 pixels are all white (255), the common case on a receipt.
inline bool WhiteBlock(const uint8_t* p) {
  uint64_t w[4];
  std::memcpy(w, p, sizeof w);
  return (w[0] & w[1] & w[2] & w[3]) == ~uint64_t{0};
}

// The printer byte of eight pixels, the first in the most significant bit.
inline uint8_t PackEight(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    // All eight at once: a grey value is 160 or more exactly when its top bit and one of the
    // two below it are set. The bits found are then gathered into one byte by a multiply
    // whose partial products do not overlap in the top byte.
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t light = w & ((w << 1) | (w << 2)) & kHigh;
    const uint64_t ink = ~light & kHigh;
    return static_cast<uint8_t>(((ink >> 7) * 0x8040201008040201ull) >> 56);
  } else {
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k) byte = (byte << 1) | (p[k] < kInkThreshold ? 1u : 0u);
    return static_cast<uint8_t>(byte);
  }
}

}  // namespace

namespace {

// `rowAt(y)` gives row y's pixels, or null for a white row.
template <class RowAt>
std::string encodeRows(int width, int height, const RowAt& rowAt) {
  const int w = std::max(width, 0);
  const int h = std::max(height, 0);
  const int bytesPerRow = (w + 7) / 8;
  const int fullBytes = w / 8;
  const int bands = (h + kBandRows - 1) / kBandRows;
  // The whole stream is sized up front and filled in place: a receipt is written once per
  // job and per test page, and appending byte by byte was most of its cost. It starts out
  // zero, which is what white pixels pack to.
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
    for (int y = top; y < top + rows; ++y, o += bytesPerRow) {
      const uint8_t* row = rowAt(y);
      if (row == nullptr) continue;
      int j = 0;
      for (; j + 4 <= fullBytes; j += 4) {
        if (WhiteBlock(row + j * 8)) continue;
        for (int k = j; k < j + 4; ++k) o[k] = PackEight(row + k * 8);
      }
      for (; j < fullBytes; ++j) o[j] = PackEight(row + j * 8);
      if (fullBytes < bytesPerRow) {
        // The last byte of a row whose width is not a multiple of 8: the bits past the page
        // stay 0.
        unsigned byte = 0;
        for (int k = 0; k < w - fullBytes * 8; ++k) {
          if (row[fullBytes * 8 + k] < kInkThreshold) byte |= 0x80u >> k;
        }
        o[fullBytes] = static_cast<uint8_t>(byte);
      }
    }
  }
  const uint8_t tail[7] = {0x1B, 0x64, 0x04, 0x1D, 0x56, 0x42, 0x00};
  std::copy(std::begin(tail), std::end(tail), o);
  return out;
}

}  // namespace

std::string EncodeRaster(const GrayImage& page) {
  const size_t w = static_cast<size_t>(std::max(page.width, 0));
  return encodeRows(page.width, page.height, [&](int y) { return page.pixels.data() + static_cast<size_t>(y) * w; });
}

std::string EncodeRaster(const StripedPage& page) {
  // Rows are asked for in order: follow them through the strips.
  size_t strip = 0;
  int stripTop = page.topMargin;
  const size_t w = static_cast<size_t>(std::max(page.width, 0));
  return encodeRows(page.width, page.height(), [&](int y) -> const uint8_t* {
    while (strip < page.strips.size() && y >= stripTop + page.strips[strip].height) {
      stripTop += page.strips[strip].height;
      ++strip;
    }
    if (strip == page.strips.size() || y < stripTop) return nullptr;  // a margin
    return page.strips[strip].pixels.data() + static_cast<size_t>(y - stripTop) * w;
  });
}

}  // namespace calverin::render
