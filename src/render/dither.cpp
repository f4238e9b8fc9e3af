#include "render/dither.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace calverin::render {
namespace {

struct Tap {
  int dx;
  int dy;
  int32_t weight;
};

// Stucki: the pixel's error, in 42nds, to the two pixels after it on its row and to five
// on each of the next two rows. The weights add up to the divisor, so no error is lost
// inside the picture.
constexpr Tap kTaps[] = {
    {1, 0, 8},  {2, 0, 4},                                      //
    {-2, 1, 2}, {-1, 1, 4}, {0, 1, 8}, {1, 1, 4}, {2, 1, 2},    //
    {-2, 2, 1}, {-1, 2, 2}, {0, 2, 4}, {1, 2, 2}, {2, 2, 1},    //
};
static_assert(kTaps[0].dx == 1 && kTaps[0].dy == 0, "the first tap is the next pixel of the row");
constexpr int32_t kDivisor = 42;
constexpr int kRows = 2;  // rows below a pixel that its error reaches
constexpr int32_t kMidGrey = 128;

}  // namespace

void DitherRect(GrayImage& image, int x, int y, int width, int height) {
  const int x0 = std::max(x, 0);
  const int x1 = std::min(x + width, image.width);
  const int y0 = std::max(y, 0);
  const int y1 = std::min(y + height, image.height);
  if (x0 >= x1 || y0 >= y1) return;
  const int w = x1 - x0;
  // Error still to come for this row and the next two, in 42nds of a grey level.
  const size_t stride = static_cast<size_t>(w);
  std::vector<int32_t> pending(stride * (kRows + 1), 0);
  auto row = [&](int r) { return pending.data() + static_cast<size_t>(r % (kRows + 1)) * stride; };

  for (int py = y0; py < y1; ++py) {
    int32_t* here = row(py - y0);
    const bool backwards = (py - y0) % 2 == 1;
    uint8_t* pixels = image.pixels.data() + static_cast<size_t>(py) * image.width + x0;
    for (int i = 0; i < w; ++i) {
      const int px = backwards ? w - 1 - i : i;
      const int32_t value = int32_t{pixels[px]} * kDivisor + here[px];
      const uint8_t out = value < kMidGrey * kDivisor ? 0 : 255;
      pixels[px] = out;
      here[px] = 0;  // this slot now collects the row three below
      const int32_t error = value - int32_t{out} * kDivisor;
      // Each share is rounded towards zero; the next pixel of the row takes what the
      // rounding left over with its own share, so that inside the picture the shares add
      // up to the error (rounded once).
      const int next = backwards ? px - 1 : px + 1;
      const bool nextInside = next >= 0 && next < w;
      int32_t weights = nextInside ? kTaps[0].weight : 0;
      int32_t given = 0;
      for (size_t t = 1; t < std::size(kTaps); ++t) {
        const Tap& tap = kTaps[t];
        const int tx = backwards ? px - tap.dx : px + tap.dx;
        if (tx < 0 || tx >= w || py + tap.dy >= y1) continue;
        const int32_t share = error * tap.weight / kDivisor;
        row(py - y0 + tap.dy)[tx] += share;
        given += share;
        weights += tap.weight;
      }
      if (nextInside) here[next] += error * weights / kDivisor - given;
    }
  }
}

}  // namespace calverin::render
