/*
 * Paints shaped glyphs as black coverage over grey or colour images. drawRun walks a run, rounds
 * each glyph to a pixel column and a quarter-pixel phase, and asks bitmapFor for the matching
 * coverage. bitmapFor looks in a small table of recent results, then in the map, and only then
 * loads the outline through FreeType. The recent table points into the map, so the two must be
 * emptied together.
 */
#include "render/text_draw.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include FT_OUTLINE_H

namespace calverin::render {
namespace {

// 8 MiB; reaching it empties the whole cache instead of evicting single glyphs.
constexpr size_t kMaxCacheBytes = size_t{8} << 20;
// Glyph boxes beyond this many pixels a side are not cached (a stray huge size must not fill
// memory); the rasteriser then writes only the spans that fall inside the image.
constexpr int kMaxCachedSide = 512;
// Embedded bitmaps are refused because the code shifts outlines by fractions of a pixel; without
// hinting, outlines are not snapped to the pixel grid.
constexpr FT_Int32 kLoadFlags = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

// Gives a·b/255 rounded, without a division, for factors up to 255. For 200 and 100, t is 20128, t
// >> 8 is 78, and (20128 + 78) >> 8 is 78, where the exact quotient is 78.4.
unsigned Mul255(unsigned a, unsigned b) {
  unsigned t = a * b + 128;
  return (t + (t >> 8)) >> 8;
}

// Pixel access for both kinds of target.
inline uint8_t* PixelAt(RgbaImage& image, int x, int y) { return image.at(x, y); }
inline uint8_t* PixelAt(GrayImage& image, int x, int y) { return &image.at(x, y); }
inline void Blend(RgbaImage&, uint8_t* pixel, unsigned alpha) { BlendBlack(pixel, alpha); }
inline void Blend(GrayImage&, uint8_t* pixel, unsigned alpha) { BlendBlackGray(pixel, alpha); }

template <class Image>
struct DirectTarget {
  Image* image;
  int row;  // image row of the baseline
};

template <class Image>
void DirectSpans(int y, int count, const FT_Span* spans, void* user) {
  auto* target = static_cast<DirectTarget<Image>*>(user);
  // Outline row 0 lies just above the baseline: with the baseline at image row 20 it maps to row
  // 19, and outline row -1 maps to row 20.
  int row = target->row - 1 - y;  // outline rows grow upwards from the baseline
  if (row < 0 || row >= target->image->height) return;
  for (int i = 0; i < count; ++i) {
    int x0 = std::max<int>(spans[i].x, 0);
    int x1 = std::min<int>(spans[i].x + spans[i].len, target->image->width);
    for (int x = x0; x < x1; ++x) Blend(*target->image, PixelAt(*target->image, x, row), spans[i].coverage);
  }
}

}  // namespace

// An opaque pixel stays opaque and only its colours are darkened; a translucent one also gains
// alpha.
void BlendBlack(uint8_t* p, unsigned alpha) {
  if (alpha == 0) return;
  unsigned keep = 255 - alpha;
  unsigned da = p[3];
  if (da == 255) {
    p[0] = static_cast<uint8_t>(Mul255(p[0], keep));
    p[1] = static_cast<uint8_t>(Mul255(p[1], keep));
    p[2] = static_cast<uint8_t>(Mul255(p[2], keep));
    return;
  }
  // Black over a translucent pixel: out = black·a + dst·da·(1 − a), normalised by the new alpha.
  unsigned dstWeight = Mul255(da, keep);
  // Cannot be zero, since alpha is at least 1 here, so the division below is defined. With alpha
  // 128 over a pixel of alpha 128, dstWeight is 64 and outA is 192; a channel of 200 becomes
  // (12800 + 96) / 192 = 67.
  unsigned outA = alpha + dstWeight;
  for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t>((p[i] * dstWeight + outA / 2) / outA);
  p[3] = static_cast<uint8_t>(outA);
}

// Returns null when the glyph cannot be loaded or rendered as an outline; such failures are not
// cached and are tried again next time. The pointer stays valid as the map grows but not once the
// cache is cleared, so use it before the next call.
const GlyphPainter::Bitmap* GlyphPainter::bitmapFor(int face, int32_t size26, uint32_t glyph, int phase) {
  Key key{face, size26, glyph, phase};
  // Each key has a single slot, and a colliding key simply replaces it. The full key is compared,
  // so a collision cannot return the wrong glyph.
  Recent& slot = recent_[KeyHash{}(key) % kRecentSlots];
  if (slot.bitmap != nullptr && slot.key == key) return slot.bitmap;
  if (auto it = cache_.find(key); it != cache_.end()) {
    slot = Recent{key, &it->second};
    return slot.bitmap;
  }

  FT_Face ft = fonts_.RasterFace(face, size26);
  if (ft == nullptr || FT_Load_Glyph(ft, glyph, kLoadFlags) != 0 ||
      ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
    return nullptr;
  }
  Bitmap bitmap;
  FT_BBox box;
  FT_Outline_Get_CBox(&ft->glyph->outline, &box);
  // The box is in 1/64 pixel. An oversized glyph is stored as a marker with no coverage, so later
  // lookups skip this measurement.
  if ((box.xMax - box.xMin) / 64 > kMaxCachedSide || (box.yMax - box.yMin) / 64 > kMaxCachedSide) {
    bitmap.direct = true;
  } else {
    // A phase is a quarter pixel, 16 units, so phase 3 shifts by 0.75 pixel. The shift must come
    // before rendering, which replaces the outline with a bitmap.
    FT_Outline_Translate(&ft->glyph->outline, phase * 16, 0);
    if (FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) return nullptr;
    const FT_Bitmap& b = ft->glyph->bitmap;
    bitmap.left = ft->glyph->bitmap_left;
    bitmap.top = ft->glyph->bitmap_top;
    bitmap.width = static_cast<int>(b.width);
    bitmap.rows = static_cast<int>(b.rows);
    bitmap.coverage.resize(static_cast<size_t>(bitmap.width) * bitmap.rows);
    for (int r = 0; r < bitmap.rows; ++r) {
      // FreeType may pad its rows, so the pitch steps through the source while the copy is packed
      // to the width.
      const uint8_t* src = b.buffer + static_cast<ptrdiff_t>(r) * b.pitch;
      std::copy(src, src + bitmap.width, bitmap.coverage.begin() + static_cast<ptrdiff_t>(r) * bitmap.width);
    }
  }
  if (cacheBytes_ + bitmap.coverage.size() > kMaxCacheBytes) {
    cache_.clear();
    // These entries point into the map just cleared and would dangle if kept.
    std::fill(recent_.begin(), recent_.end(), Recent{});
    cacheBytes_ = 0;
  }
  // Counting the struct as well makes blank glyphs and oversized markers use up the budget.
  cacheBytes_ += bitmap.coverage.size() + sizeof(Bitmap);
  const Bitmap* stored = &cache_.emplace(key, std::move(bitmap)).first->second;
  recent_[KeyHash{}(key) % kRecentSlots] = Recent{key, stored};
  return stored;
}

template <class Image>
void GlyphPainter::drawDirect(Image& image, int face, int32_t size26, uint32_t glyph, int64_t x26, int row) {
  FT_Face ft = fonts_.RasterFace(face, size26);
  if (ft == nullptr || FT_Load_Glyph(ft, glyph, kLoadFlags) != 0 ||
      ft->glyph->format != FT_GLYPH_FORMAT_OUTLINE) {
    return;
  }
  // A glyph wholly outside the image is not rasterised at all, which also keeps the
  // coordinates handed to the rasteriser within a few image sizes.
  FT_BBox box;
  FT_Outline_Get_CBox(&ft->glyph->outline, &box);
  if (x26 + box.xMax <= 0 || x26 + box.xMin >= int64_t{image.width} * 64 ||
      int64_t{row} * 64 - box.yMin <= 0 || int64_t{row} * 64 - box.yMax >= int64_t{image.height} * 64) {
    return;
  }
  FT_Outline_Translate(&ft->glyph->outline, static_cast<FT_Pos>(x26), 0);
  DirectTarget<Image> target{&image, row};
  FT_Raster_Params params{};
  params.source = &ft->glyph->outline;
  params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
  params.gray_spans = DirectSpans<Image>;
  params.user = &target;
  params.clip_box.xMin = 0;
  params.clip_box.xMax = image.width;
  // The clip box is in outline rows, which count up from the baseline. With a height of 100 and
  // row 80 it spans -20 to 80, upper end excluded, matching image rows 99 to 0.
  params.clip_box.yMin = row - image.height;
  params.clip_box.yMax = row;
  FT_Outline_Render(nullptr, &ft->glyph->outline, &params);
}

template <class Image>
void GlyphPainter::drawRun(Image& image, int face, int32_t size26, std::span<const PlacedGlyph> glyphs,
                           int64_t originX26, int baseline) {
  if (image.width <= 0 || image.height <= 0) return;
  int64_t pen = originX26;
  for (const PlacedGlyph& g : glyphs) {
    // The offset moves this glyph alone; the advance moves the pen for those after it.
    int64_t x26 = pen + g.xOffset;
    pen += g.xAdvance;
    // Vertical offsets (marks) go to whole pixels; horizontal ones to quarter pixels.
    int row = baseline - static_cast<int>(std::lround(g.yOffset / 64.0));
    // Rounds to the nearest quarter, which can give 4. For x26 = 250 the fraction is 58 and (58 +
    // 8) >> 4 is 4, so the column goes from 3 to 4 and the phase returns to 0. The shift and mask
    // also agree for negative positions.
    int phase = static_cast<int>(((x26 & 63) + 8) >> 4);
    int64_t column = (x26 >> 6) + (phase >> 2);
    phase &= 3;

    const Bitmap* bitmap = bitmapFor(face, size26, g.glyph, phase);
    // A glyph without a bitmap is left out, but the pen has already moved, so the rest keep their
    // places.
    if (bitmap == nullptr) continue;
    if (bitmap->direct) {
      drawDirect(image, face, size26, g.glyph, x26, row);
      continue;
    }
    int64_t left = column + bitmap->left;
    int64_t top = int64_t{row} - bitmap->top;
    // Ranges are relative to the bitmap: with left = -3 the first three columns are skipped and
    // drawing starts at image column 0.
    int64_t c0 = std::max<int64_t>(0, -left);
    int64_t c1 = std::min<int64_t>(bitmap->width, int64_t{image.width} - left);
    int64_t r0 = std::max<int64_t>(0, -top);
    int64_t r1 = std::min<int64_t>(bitmap->rows, int64_t{image.height} - top);
    for (int64_t r = r0; r < r1; ++r) {
      const uint8_t* src = bitmap->coverage.data() + r * bitmap->width + c0;
      uint8_t* dst = PixelAt(image, static_cast<int>(left + c0), static_cast<int>(top + r));
      const int64_t n = c1 - c0;
      if constexpr (std::is_same_v<Image, GrayImage>) {
        // Without a branch on the coverage (no coverage leaves a pixel as it is), which
        // the compiler turns into vector code.
        for (int64_t c = 0; c < n; ++c) {
          // The same rounding as Mul255, so grey and opaque colour targets come out equal.
          const unsigned t = dst[c] * (255u - src[c]) + 128u;
          dst[c] = static_cast<uint8_t>((t + (t >> 8)) >> 8);
        }
      } else {
        for (int64_t c = 0; c < n; ++c) BlendBlack(dst + 4 * c, src[c]);
      }
    }
  }
}

void GlyphPainter::Prepare(int face, int32_t size26, std::span<const PlacedGlyph> glyphs) {
  for (const PlacedGlyph& g : glyphs) {
    // Results are ignored because the call is made to fill the cache. The four phases are the ones
    // drawRun can ask for.
    for (int phase = 0; phase < 4; ++phase) bitmapFor(face, size26, g.glyph, phase);
  }
}

void GlyphPainter::DrawRun(GrayImage& image, int face, int32_t size26, std::span<const PlacedGlyph> glyphs,
                           int64_t originX26, int baseline) {
  drawRun(image, face, size26, glyphs, originX26, baseline);
}

void GlyphPainter::DrawRun(RgbaImage& image, int face, int32_t size26, std::span<const PlacedGlyph> glyphs,
                           int64_t originX26, int baseline) {
  drawRun(image, face, size26, glyphs, originX26, baseline);
}

}  // namespace calverin::render
