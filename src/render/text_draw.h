// Rasterising shaped glyphs into a colour image: antialiased black, composited over what is
// there, clipped to the image. Glyph coverage bitmaps are cached per face, size, glyph and
// quarter-pixel horizontal phase, because a receipt draws the same few dozen glyphs again
// and again; glyphs too large for the cache are rendered straight into the image.
//
// Thread-safety: none; the renderer serialises all use.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "render/font_map.h"
#include "render/image.h"
#include "render/text_shaper.h"

namespace calverin::render {

class GlyphPainter {
 public:
  explicit GlyphPainter(FontMap& fonts) : fonts_(fonts) {}

  // Draws the run's glyphs in black with the pen starting at `originX26` (26.6 pixels)
  // on the baseline row `baseline`.
  void DrawRun(RgbaImage& image, int face, int32_t size26, const ShapedRun& run, int64_t originX26,
               int baseline);

 private:
  struct Key {
    int face;
    int32_t size26;
    uint32_t glyph;
    int phase;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = (uint64_t(uint32_t(k.face)) << 40) ^ (uint64_t(uint32_t(k.size26)) << 8) ^
                   uint64_t(k.phase) ^ (uint64_t(k.glyph) * 0x9E3779B97F4A7C15ull);
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  struct Bitmap {
    int left = 0;  // from the pen to the first column
    int top = 0;   // from the baseline up to the first row
    int width = 0;
    int rows = 0;
    bool direct = false;  // too large to cache: render into the image each time
    std::vector<uint8_t> coverage;
  };

  const Bitmap* bitmapFor(int face, int32_t size26, uint32_t glyph, int phase);
  void drawDirect(RgbaImage& image, int face, int32_t size26, uint32_t glyph, int64_t x26, int row);

  FontMap& fonts_;
  std::unordered_map<Key, Bitmap, KeyHash> cache_;
  size_t cacheBytes_ = 0;
};

// Puts black with coverage `alpha` (0..255) over the pixel, straight alpha.
void BlendBlack(uint8_t* pixel, unsigned alpha);

}  // namespace calverin::render
