// What kind of picture a byte string holds and how large it claims to be, read from its
// first bytes without decoding anything. Kept free of other project headers so that the
// fuzz target can build it alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace calverin::render {

// Pictures larger than this (width × height) are refused before any pixel is decoded.
inline constexpr uint64_t kMaxImagePixels = 16'000'000;

enum class ImageFormat { kPNG, kJPEG, kTIFF };

struct ImageHeader {
  ImageFormat format = ImageFormat::kPNG;
  uint64_t width = 0;
  uint64_t height = 0;
};

struct ImageHeaderResult {
  std::optional<ImageHeader> header;
  std::string error;  // the decoder's message when header is empty
};

// Recognises PNG, JPEG and TIFF (classic and BigTIFF) by their content and reads the
// declared size: the PNG IHDR chunk, the first JPEG frame header, the first TIFF
// directory. Other formats, damaged or truncated headers give an error message.
ImageHeaderResult ParseImageHeader(std::span<const uint8_t> data);

// Whether a declared size may be decoded: both sides at least 1 and at most
// kMaxImagePixels pixels in all.
bool ImageSizeAllowed(uint64_t width, uint64_t height);

}  // namespace calverin::render
