/*
 * Decodes a print stream in two passes. The first walks the commands, counting them and collecting
 * raster bands while it works out the page's final width and height; the second allocates the
 * bitmap once and draws each band at its offset. Setting `problem` ends the first pass, but the
 * bands collected so far are still drawn.
 */
#include "escpos_decoder.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace calverin::escpos {
namespace {

// `data` points into the caller's stream and is not a copy, so a Band is usable only while that
// stream lives.
struct Band {
  int gapBefore = 0;        // white rows fed before the band
  int sourceRowBytes = 0;   // bytes per row in the stream
  int rows = 0;             // rows in the stream
  bool doubleWidth = false;
  bool doubleHeight = false;
  std::string_view data;    // sourceRowBytes * rows bytes

  int width() const { return sourceRowBytes * 8 * (doubleWidth ? 2 : 1); }
  int height() const { return rows * (doubleHeight ? 2 : 1); }
};

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", c);
  }
  return out;
}

// The page must be zero-filled and large enough for the band at `top`; nothing here checks bounds.
// Bands start at the left edge, so dots to the right of a narrower one stay white.
void Draw(Bitmap& page, const Band& band, int top) {
  const size_t rowBytes = page.rowBytes();
  for (int r = 0; r < band.rows; ++r) {
    const auto* src = reinterpret_cast<const uint8_t*>(band.data.data()) +
                      static_cast<size_t>(r) * static_cast<size_t>(band.sourceRowBytes);
    const int outRows = band.doubleHeight ? 2 : 1;
    for (int k = 0; k < outRows; ++k) {
      const int y = top + r * outRows + k;
      uint8_t* dst = page.bits.data() + static_cast<size_t>(y) * rowBytes;
      if (!band.doubleWidth) {
        std::memcpy(dst, src, static_cast<size_t>(band.sourceRowBytes));
        continue;
      }
      for (int x = 0; x < band.sourceRowBytes * 8; ++x) {
        // Source dot x becomes dots 2x and 2x+1: dot 5 sets dots 10 and 11, which are masks 0x20
        // and 0x10 in byte 1.
        if ((src[x / 8] >> (7 - x % 8)) & 1) {
          for (int d = 0; d < 2; ++d) {
            const int ox = 2 * x + d;
            dst[ox / 8] |= static_cast<uint8_t>(0x80 >> (ox % 8));
          }
        }
      }
    }
  }
}

}  // namespace

DecodedJob Decode(std::string_view s) {
  DecodedJob job;
  std::vector<Band> bands;
  int pendingFeed = 0;  // dots fed since the last band
  size_t width = 0;
  size_t height = 0;
  size_t i = 0;

  // Leaves i at the start of the command, which decodedBytes relies on.
  const auto truncated = [&](size_t length) {
    job.problem = fmt::format("truncated command {} at byte {}: the stream ends inside it",
                              Hex(s.substr(i, length)), i);
  };
  const auto feed = [&](int lines) {
    job.feedLines += lines;
    // The cap prevents int overflow and cannot alter a kept page: 1 << 24 rows at the minimum
    // width of 8 dots already exceed kMaxPageDots.
    pendingFeed = static_cast<int>(std::min<int64_t>(int64_t{pendingFeed} + int64_t{lines} * kLineDots,
                                                     1 << 24));
  };

  while (i < s.size() && job.problem.empty()) {
    const auto c0 = static_cast<uint8_t>(s[i]);
    const size_t left = s.size() - i;
    if (c0 == 0x0A) {  // LF: print and feed one line
      feed(1);
      i += 1;
      continue;
    }
    if (c0 == 0x1B && left >= 2 && static_cast<uint8_t>(s[i + 1]) == 0x40) {  // ESC @
      ++job.resets;
      i += 2;
      continue;
    }
    if (c0 == 0x1B && left >= 2 && static_cast<uint8_t>(s[i + 1]) == 0x64) {  // ESC d n
      if (left < 3) {
        truncated(left);
        break;
      }
      feed(static_cast<uint8_t>(s[i + 2]));
      i += 3;
      continue;
    }
    if (c0 == 0x1D && left >= 2 && static_cast<uint8_t>(s[i + 1]) == 0x56) {  // GS V m [n]
      if (left < 3) {
        truncated(left);
        break;
      }
      const auto m = static_cast<uint8_t>(s[i + 2]);
      size_t length = 0;
      // The mode decides the length: these end after m, while the next group carries one more
      // byte, which is skipped unread.
      if (m == 0 || m == 1 || m == 48 || m == 49) {
        length = 3;
      } else if (m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104) {
        length = 4;
      } else {
        job.problem = fmt::format("unsupported cut mode {} in {} at byte {}", m, Hex(s.substr(i, 3)), i);
        break;
      }
      if (left < length) {
        truncated(left);
        break;
      }
      ++job.cuts;
      i += length;
      continue;
    }
    if (c0 == 0x1D && left >= 3 && static_cast<uint8_t>(s[i + 1]) == 0x76 &&
        static_cast<uint8_t>(s[i + 2]) == 0x30) {  // GS v 0 m xL xH yL yH d...
      if (left < 8) {
        truncated(left);
        break;
      }
      const auto m = static_cast<uint8_t>(s[i + 3]);
      if (!(m <= 3 || (m >= 48 && m <= 51))) {
        job.problem = fmt::format("unsupported raster mode {} in {} at byte {}", m, Hex(s.substr(i, 8)), i);
        break;
      }
      Band band;
      // Works for both numberings, since 48 to 51 have the same low two bits as 0 to 3; 51 doubles
      // both directions.
      band.doubleWidth = (m & 1) != 0;
      band.doubleHeight = (m & 2) != 0;
      // Sizes are little-endian: 72, 0 gives 72 bytes or 576 dots per row, and 44, 1 gives 300
      // rows.
      band.sourceRowBytes = static_cast<uint8_t>(s[i + 4]) | static_cast<uint8_t>(s[i + 5]) << 8;
      band.rows = static_cast<uint8_t>(s[i + 6]) | static_cast<uint8_t>(s[i + 7]) << 8;
      const size_t need = static_cast<size_t>(band.sourceRowBytes) * static_cast<size_t>(band.rows);
      const size_t have = left - 8;
      if (have < need) {
        // Keep the complete rows that did arrive.
        band.rows = band.sourceRowBytes == 0 ? 0 : static_cast<int>(have / band.sourceRowBytes);
        job.problem = fmt::format("truncated raster band {} at byte {}: {} of {} data bytes",
                                  Hex(s.substr(i, 8)), i, have, need);
      }
      band.data = s.substr(i + 8, static_cast<size_t>(band.sourceRowBytes) * band.rows);
      ++job.bands;
      // An empty band is counted but leaves pendingFeed alone, so that feed goes to the next band
      // with dots.
      if (band.width() > 0 && band.height() > 0) {
        band.gapBefore = pendingFeed;
        const size_t newWidth = std::max(width, static_cast<size_t>(band.width()));
        const size_t newHeight = height + static_cast<size_t>(band.gapBefore) + band.height();
        // The whole page is measured again because a wider band also widens every earlier row. At
        // 576 dots wide, the limit allows 116508 rows.
        if (newWidth * newHeight > kMaxPageDots) {
          job.problem = fmt::format("page larger than {} dots: raster from byte {} on is not drawn",
                                    kMaxPageDots, i);
          break;
        }
        width = newWidth;
        height = newHeight;
        pendingFeed = 0;
        bands.push_back(band);
      }
      // A cut-short band is stored before this exit, so its rows are drawn although decodedBytes
      // stops at its command.
      if (!job.problem.empty()) break;
      i += 8 + need;
      continue;
    }
    // Anything else: text, another command, or a command cut short by the stream's end.
    const bool rasterPrefix = c0 == 0x1D && left == 2 && static_cast<uint8_t>(s[i + 1]) == 0x76;
    // A lone ESC or GS, or GS v without its third byte, could still have become a known command,
    // so it is reported as truncated rather than unknown.
    if (((c0 == 0x1B || c0 == 0x1D) && left == 1) || rasterPrefix) {
      truncated(left);
    } else {
      job.problem = fmt::format("unknown command {} at byte {}",
                                Hex(s.substr(i, (c0 == 0x1B || c0 == 0x1D) ? 2 : 1)), i);
    }
  }
  job.decodedBytes = job.problem.empty() ? s.size() : i;

  job.page.width = static_cast<int>(width);
  job.page.height = static_cast<int>(height);
  job.page.bits.assign(job.page.rowBytes() * height, 0);
  int top = 0;
  for (const auto& band : bands) {
    // Repeats the sums of the first pass, so the last band ends exactly at the page height.
    top += band.gapBefore;
    Draw(job.page, band, top);
    top += band.height();
  }
  return job;
}

}  // namespace calverin::escpos
