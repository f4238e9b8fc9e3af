// Test pictures made at run time with the real encoders (libpng, libjpeg, libtiff), and
// hand-made headers that claim a size without carrying the pixels.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "render/image.h"

namespace calverin::testing {

// A picture of four flat quadrants: red, green, blue, and white (top-left, top-right,
// bottom-left, bottom-right). Flat areas survive JPEG within a small tolerance.
render::RgbaImage Quadrants(int width, int height);

enum class PngKind { kRGBA, kRGB, kGray, kGrayAlpha, kPalette, kRGBA16 };
std::string MakePNG(const render::RgbaImage& image, PngKind kind);

enum class JpegKind { kRGB, kGray, kCMYK, kProgressive };
std::string MakeJPEG(const render::RgbaImage& image, JpegKind kind);

enum class TiffKind { kRGB, kRGBAUnassociated, kGray16, kPalette, kCMYK, kDeflateTiled, kBigEndian };
std::string MakeTIFF(const render::RgbaImage& image, TiffKind kind);

// A white 8-bit grey PNG with a black last pixel, made row by row (quick even when large).
std::string LargeGrayPNG(uint32_t width, uint32_t height);
// An Adam7-interlaced 8-bit RGBA PNG.
std::string InterlacedPNG(const render::RgbaImage& image);
// A decompression bomb: an 8-bit grey PNG whose row y is all grey 20·y, followed in the
// same deflate stream by at least `extraCompressedBytes` of compressed zeros, which inflate
// to about a thousand times as much.
std::string BombPNG(uint32_t width, uint32_t height, size_t extraCompressedBytes);

// Valid headers (and nothing else of substance) claiming width × height.
std::string PngHeaderOnly(uint32_t width, uint32_t height);
std::string JpegHeaderOnly(uint16_t width, uint16_t height);
std::string TiffHeaderOnly(uint32_t width, uint32_t height);

inline std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace calverin::testing
