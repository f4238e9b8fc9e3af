/*
 * Turns colour pictures into grey and places them, resized if necessary, on a grey page.
 * FlattenOverWhite reduces four bytes per pixel to one, and its result can serve as the source of
 * ScaleInto. ScaleInto resizes the whole source into a temporary buffer first and clips only while
 * copying rows, so a picture hanging over the page edge keeps its proportions.
 */
#include "render/scale.h"

#include <algorithm>
#include <cstring>
#include <vector>

// The resizer is compiled into this unit only and kept private to it, so no other copy
// (Debian's libstb carries one) can clash with it.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb_image_resize.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace calverin::render {

// With a luma of 0 and alpha 128 the sum is 255·127 + 127 = 32512, and dividing by 255 gives 127.
GrayImage FlattenOverWhite(const RgbaImage& image) {
  GrayImage out(image.width, image.height, 255);
  const size_t n = out.pixels.size();
  const uint8_t* p = image.pixels.data();
  for (size_t i = 0; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    const unsigned y = Luma(p[0], p[1], p[2]);
    // y over white with straight alpha: y·a + 255·(1 − a), rounded.
    out.pixels[i] = static_cast<uint8_t>((y * a + 255u * (255u - a) + 127u) / 255u);
  }
  return out;
}

Status ScaleInto(const GrayImage& source, GrayImage& target, int x, int y, int width, int height) {
  // An empty source or rectangle counts as success and leaves the target untouched.
  if (source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return OkStatus();
  const GrayImage* scaled = &source;
  GrayImage buffer;
  if (source.width != width || source.height != height) {
    buffer = GrayImage(width, height, 255);
    if (!stbir_resize_uint8_generic(source.pixels.data(), source.width, source.height, source.width,
                                    buffer.pixels.data(), width, height, width, 1, STBIR_ALPHA_CHANNEL_NONE,
                                    0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_COLORSPACE_LINEAR,
                                    nullptr)) {
      return Err("not enough memory to scale the picture");
    }
    scaled = &buffer;
  }
  const int x0 = std::max(x, 0);
  const int x1 = std::min(x + width, target.width);
  const int y0 = std::max(y, 0);
  const int y1 = std::min(y + height, target.height);
  // Without this return, a rectangle beside the page would give a negative width, which becomes a
  // huge size_t in memcpy.
  if (x0 >= x1 || y0 >= y1) return OkStatus();
  for (int row = y0; row < y1; ++row) {
    // Skips what hangs over the left and top edges: with x = -3, x0 is 0 and copying starts at
    // scaled column 3.
    const uint8_t* from = scaled->pixels.data() + static_cast<size_t>(row - y) * width + (x0 - x);
    std::memcpy(target.pixels.data() + static_cast<size_t>(row) * target.width + x0, from,
                static_cast<size_t>(x1 - x0));
  }
  return OkStatus();
}

}  // namespace calverin::render
