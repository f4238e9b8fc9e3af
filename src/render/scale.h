// Pictures onto the grey page: compositing over white, grey by luma, Catmull-Rom scaling.
//
// A picture is flattened to grey over white before it is scaled. Compositing over a
// constant background and the luma weights are linear, as is the filter, so this gives
// what scaling the colour picture and flattening afterwards gives (up to rounding), with a
// quarter of the work and memory.
//
// Thread-safety: plain functions on caller-owned images.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "render/image.h"

namespace calverin::render {

// Grey value of a colour by the luma weights 0.299, 0.587 and 0.114, rounded.
inline uint8_t Luma(uint8_t r, uint8_t g, uint8_t b) {
  return static_cast<uint8_t>((19595u * r + 38470u * g + 7471u * b + 32768u) >> 16);
}

// The picture composited over white (transparent parts become white), in grey.
GrayImage FlattenOverWhite(const RgbaImage& image);

// Scales the whole of `source` into the rectangle at (x, y), width x height, of `target`
// with Catmull-Rom cubic interpolation; the parts of the rectangle outside `target` are
// dropped. Same-size copies are exact. Fails only when the scaler's working memory cannot
// be had.
Status ScaleInto(const GrayImage& source, GrayImage& target, int x, int y, int width, int height);

}  // namespace calverin::render
