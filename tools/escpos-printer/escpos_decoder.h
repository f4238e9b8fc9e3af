// Decodes the ESC/POS byte stream of one print job into the page a thermal printer would
// produce, for the virtual network printer and for tests.
//
// Understood: ESC @ (initialise), GS v 0 raster bands (any number, any width, normal,
// double-width and double-height modes), ESC d n (feed n lines), LF (feed one line) and
// GS V m [n] (cut). Feeds show as white space only where raster data follows them, so the
// feed before the cut does not lengthen the page. Decoding stops at the first byte it does
// not understand or at a command cut short; what was decoded before stays on the page and
// `problem` says what stopped it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace calverin::escpos {

// One bit per dot, rows top to bottom of (width + 7) / 8 bytes, the most significant bit
// leftmost; a set bit is a printed (black) dot.
struct Bitmap {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> bits;

  size_t rowBytes() const { return (static_cast<size_t>(width) + 7) / 8; }
  bool dot(int x, int y) const {
    return (bits[static_cast<size_t>(y) * rowBytes() + static_cast<size_t>(x) / 8] >> (7 - x % 8)) & 1;
  }
};

struct DecodedJob {
  Bitmap page;           // 0 x 0 when the job held no raster data
  int resets = 0;        // ESC @
  int bands = 0;         // GS v 0
  int feedLines = 0;     // ESC d n and LF, in lines
  int cuts = 0;          // GS V
  size_t decodedBytes = 0;  // bytes understood from the start of the stream
  std::string problem;      // empty when the whole stream was understood
};

// Dots fed per line: a common default line spacing of thermal receipt printers.
inline constexpr int kLineDots = 30;
// The largest page kept (width x height in dots); raster beyond it is reported, not drawn.
inline constexpr size_t kMaxPageDots = size_t{64} << 20;

DecodedJob Decode(std::string_view stream);

}  // namespace calverin::escpos
