// Shared pieces of the layout, golden and end-to-end tests: a renderer on fixed fonts, a
// picture source that serves generated pictures, and ink measurements.
#pragma once

#include <atomic>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "render/encoder.h"
#include "render/fetch.h"
#include "render/font_source.h"
#include "render/text.h"
#include "support/temp_dir.h"

namespace calverin::render::testing {

namespace fs = std::filesystem;

// The embedded font plus DejaVu Sans alone (Arabic and other scripts the embedded font
// lacks), so rendered pages do not depend on what else the machine has installed.
class DejaVuSansOnly final : public FontSource {
 public:
  Result<std::vector<FontFile>> ListFiles() override {
    ASSIGN_OR_RETURN(FontFile file, StatFontFile("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"));
    return std::vector<FontFile>{file};
  }
  std::vector<std::string> GenericFamilies(std::string_view) override { return {"DejaVu Sans"}; }
};

inline std::unique_ptr<TextRenderer> FixedFontRenderer() {
  // The font index cache of the whole test run; removed when the program ends.
  static const calverin::testing::TempDir dir;
  auto made = TextRenderer::New(dir.path(), std::make_unique<DejaVuSansOnly>());
  if (!made) throw std::runtime_error(made.error().Message());
  return std::move(*made);
}

// Serves pictures by URL; any other URL fails as a 404 would. Counts every call.
class PictureServer final : public ImageFetcher {
 public:
  void Serve(std::string url, Result<RgbaImage> picture) {
    std::lock_guard lock(mu_);
    pictures_.insert_or_assign(std::move(url), std::move(picture));
  }
  int Calls() const { return calls_.load(); }
  Result<RgbaImage> Fetch(const Context& ctx, std::string_view url) override {
    ++calls_;
    RETURN_IF_ERROR(ctx.Check());
    std::lock_guard lock(mu_);
    auto it = pictures_.find(std::string(url));
    if (it == pictures_.end()) return Err("image returned HTTP 404");
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<RgbaImage>, std::less<>> pictures_;
  std::atomic<int> calls_{0};
};

// A picture with a light-to-dark gradient, a black frame, a black diagonal and a
// transparent disc in the middle: scaling shows in every part of it.
inline RgbaImage TestPicture(int width, int height) {
  RgbaImage picture(width, height);
  const double cx = width / 2.0;
  const double cy = height / 2.0;
  const double r = std::min(width, height) / 4.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = picture.at(x, y);
      const uint8_t g = static_cast<uint8_t>(230 - 200 * x / std::max(width - 1, 1));
      p[0] = g;
      p[1] = static_cast<uint8_t>(g / 2 + 60);
      p[2] = 40;
      p[3] = 255;
      const bool frame = x < width / 20 + 1 || y < height / 20 + 1 || x >= width - width / 20 - 1 ||
                         y >= height - height / 20 - 1;
      const bool diagonal = std::abs(x * height - y * width) < width * height / 40;
      if (frame || diagonal) p[0] = p[1] = p[2] = 0;
      const double dx = x - cx, dy = y - cy;
      if (dx * dx + dy * dy < r * r) p[3] = 0;
    }
  }
  return picture;
}

// The box that pixels darker than `below` cover, in a region of a grey image.
struct Ink {
  int minX = INT_MAX, maxX = INT_MIN, minY = INT_MAX, maxY = INT_MIN;
  bool empty() const { return minX == INT_MAX; }
};

inline Ink InkOf(const GrayImage& image, int x0, int y0, int x1, int y1, int below = 160) {
  Ink ink;
  for (int y = std::max(y0, 0); y < std::min(y1, image.height); ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, image.width); ++x) {
      if (image.at(x, y) < below) {
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
      }
    }
  }
  return ink;
}

inline Ink InkOf(const GrayImage& image, int below = 160) {
  return InkOf(image, 0, 0, image.width, image.height, below);
}

}  // namespace calverin::render::testing
