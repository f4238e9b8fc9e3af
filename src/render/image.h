// Raster images as the renderer passes them around.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace calverin::render {

// 8-bit grey, one byte per pixel, rows top to bottom; 0 is black, 255 white.
struct GrayImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height bytes

  GrayImage() = default;
  GrayImage(int w, int h, uint8_t fill = 255)
      : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), fill) {}
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// 8-bit RGBA, straight (not premultiplied) alpha, four bytes per pixel, rows top to bottom.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes

  RgbaImage() = default;
  RgbaImage(int w, int h, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255, uint8_t a = 255)
      : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {
    for (size_t i = 0; i < pixels.size(); i += 4) {
      pixels[i] = r;
      pixels[i + 1] = g;
      pixels[i + 2] = b;
      pixels[i + 3] = a;
    }
  }
  uint8_t* at(int x, int y) { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &pixels[(static_cast<size_t>(y) * width + x) * 4]; }
};

// A page as the layout makes it: strips as wide as the page stacked between white
// margins. The raster encoder reads it as it is, without copying the strips into one image.
struct StripedPage {
  int width = 0;
  int topMargin = 0;
  int bottomMargin = 0;
  std::vector<GrayImage> strips;  // each `width` wide
  size_t missingGlyphs = 0;       // characters printed as the missing-glyph box

  int height() const {
    int h = topMargin + bottomMargin;
    for (const auto& s : strips) h += s.height;
    return h;
  }
  // The page as one image.
  GrayImage flatten() const {
    GrayImage page;
    page.width = width;
    page.height = height();
    page.pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(page.height));
    uint8_t* at = page.pixels.data();
    const size_t top = static_cast<size_t>(width) * static_cast<size_t>(topMargin);
    std::memset(at, 255, top);
    at += top;
    for (const auto& s : strips) {
      std::memcpy(at, s.pixels.data(), s.pixels.size());
      at += s.pixels.size();
    }
    std::memset(at, 255, static_cast<size_t>(width) * static_cast<size_t>(bottomMargin));
    return page;
  }
};

}  // namespace calverin::render
