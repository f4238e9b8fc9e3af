// Rasterising shaped glyphs into a grey or a colour image: antialiased black, composited
// over what is there, clipped to the image. Glyph coverage bitmaps are cached per face, size, glyph and
// quarter-pixel horizontal phase, because a receipt draws the same few dozen glyphs again
// and again; glyphs too large for the cache are rendered straight into the image.
//
// Thread-safety: none; the renderer serialises all use.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "render/font_map.h"
#include "render/image.h"
#include "render/text_shaper.h"

namespace calverin::render {

class GlyphPainter {
 public:
  explicit GlyphPainter(FontMap& fonts) : fonts_(fonts) {}

  // Draws the glyphs in black with the pen starting at `originX26` (26.6 pixels) on the
  // baseline row `baseline`.
  void DrawRun(GrayImage& image, int face, int32_t size26, std::span<const PlacedGlyph> glyphs, int64_t originX26,
               int baseline);
  void DrawRun(RgbaImage& image, int face, int32_t size26, std::span<const PlacedGlyph> glyphs, int64_t originX26,
               int baseline);
  // Rasterises the glyphs at every horizontal phase ahead of drawing them.
  void Prepare(int face, int32_t size26, std::span<const PlacedGlyph> glyphs);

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
  template <class Image>
  void drawRun(Image& image, int face, int32_t size26, std::span<const PlacedGlyph> glyphs, int64_t originX26,
               int baseline);
  template <class Image>
  void drawDirect(Image& image, int face, int32_t size26, uint32_t glyph, int64_t x26, int row);

  FontMap& fonts_;
  std::unordered_map<Key, Bitmap, KeyHash> cache_;
  size_t cacheBytes_ = 0;
  // The bitmaps asked for lately, by hash, in front of the map: a line asks for a glyph
  // after glyph, and this finds most of them with one compare.
  struct Recent {
    Key key{-1, 0, 0, 0};
    const Bitmap* bitmap = nullptr;
  };
  static constexpr size_t kRecentSlots = 4096;
  std::vector<Recent> recent_ = std::vector<Recent>(kRecentSlots);
};

// Puts black with coverage `alpha` (0..255) over the pixel, straight alpha.
void BlendBlack(uint8_t* pixel, unsigned alpha);
// The same over a grey pixel, which is opaque: what BlendBlack gives each channel of an
// opaque colour pixel.
inline void BlendBlackGray(uint8_t* pixel, unsigned alpha) {
  const unsigned t = *pixel * (255 - alpha) + 128;
  *pixel = static_cast<uint8_t>((t + (t >> 8)) >> 8);
}

}  // namespace calverin::render
