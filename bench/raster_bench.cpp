// Raster encoding of whole receipt pages: a typical receipt (576 x 400) and a long one
// (576 x 4000), with a page that mixes white, black and grey so that every pixel is tested.
#include <benchmark/benchmark.h>

#include "render/escpos.h"

namespace {

calverin::render::GrayImage Page(int width, int height) {
  calverin::render::GrayImage page(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      page.at(x, y) = static_cast<uint8_t>((x * 31 + y * 17) % 256);
    }
  }
  return page;
}

void BM_EncodeRaster(benchmark::State& state) {
  const auto page = Page(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string out = calverin::render::EncodeRaster(page);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(page.pixels.size()));
  state.counters["stream_bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_EncodeRaster)->Args({576, 400})->Args({576, 4000})->Unit(benchmark::kMicrosecond);

}  // namespace
