// PNG through libpng's simplified API. That API catches libpng's errors inside libpng
// itself (its setjmp sits in C code), so no longjmp ever crosses our frames, and it does
// the palette, grey, 16-bit, transparency and gamma conversions to 8-bit RGBA.
#include <png.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/defer.h"
#include "render/image_decode.h"

namespace calverin::render {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Every chunk up to IEND must lie inside the data. libpng sizes some buffers from a
// chunk's declared length before it reads the chunk; with this walk no declared length
// can exceed what actually arrived.
Status checkChunks(std::span<const uint8_t> data) {
  size_t pos = 8;
  while (pos < data.size()) {
    if (data.size() - pos < 12) return Err("png: truncated chunk");
    const uint32_t length = be32(data.data() + pos);
    if (length > 0x7FFFFFFFu || data.size() - pos - 12 < length) {
      return Err("png: chunk extends past end of data");
    }
    const bool end = std::equal(data.begin() + pos + 4, data.begin() + pos + 8, "IEND");
    pos += 12 + static_cast<size_t>(length);
    if (end) return OkStatus();
  }
  return Err("png: missing IEND chunk");
}

}  // namespace

Result<RgbaImage> decodePNG(std::span<const uint8_t> data) {
  RETURN_IF_ERROR(checkChunks(data));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    return Err(fmt::format("png: {}", image.message));
  }
  Defer release([&] { png_image_free(&image); });
  if (!ImageSizeAllowed(image.width, image.height)) return Err(ImageTooLargeError());

  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), PNG_IMAGE_ROW_STRIDE(image),
                             nullptr)) {
    return Err(fmt::format("png: {}", image.message));
  }
  return out;
}

}  // namespace calverin::render
