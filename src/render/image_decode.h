// Decoding of receipt pictures (PNG, JPEG, TIFF) from memory into RGBA.
//
// The format is recognised by content, never by a file name or Content-Type. Every
// decoder checks the picture's own idea of its size against kMaxImagePixels before it
// allocates pixels, and library failures come back as error values with the library's
// message ("png: ...", "jpeg: ...", "tiff: ..."); nothing here aborts or unwinds through
// C++ frames.
//
// Thread-safety: all functions are safe to call concurrently.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.h"
#include "render/image.h"
#include "render/image_decode_header.h"

namespace calverin::render {

// The format and declared size, without decoding: the header check of ParseImageHeader
// as a Result.
Result<ImageHeader> ReadImageHeader(std::span<const uint8_t> data);

// Decodes the whole picture. A size outside ImageSizeAllowed fails with "image dimensions
// are too large" before pixels are allocated.
Result<RgbaImage> DecodeImage(std::span<const uint8_t> data);

// The decoders behind DecodeImage, for callers that already know the format.
Result<RgbaImage> decodePNG(std::span<const uint8_t> data);
Result<RgbaImage> decodeJPEG(std::span<const uint8_t> data);
Result<RgbaImage> decodeTIFF(std::span<const uint8_t> data);

// "image dimensions are too large".
Error ImageTooLargeError();

}  // namespace calverin::render
