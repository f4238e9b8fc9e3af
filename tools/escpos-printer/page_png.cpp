/*
 * Expands a bitmap of printed dots into one grey byte per pixel and has libpng write it under a
 * temporary name, which a rename then puts in place. Reading goes the other way and lets libpng
 * convert the stored PNG to grey.
 */
#include "page_png.h"

#include <png.h>

#include <system_error>

#include <fmt/format.h>

namespace calverin::escpos {

Status WritePagePng(const std::filesystem::path& path, const Bitmap& page) {
  if (page.width <= 0 || page.height <= 0) return Err("page is empty");
  std::vector<uint8_t> gray(static_cast<size_t>(page.width) * static_cast<size_t>(page.height));
  for (int y = 0; y < page.height; ++y) {
    uint8_t* row = gray.data() + static_cast<size_t>(y) * page.width;
    for (int x = 0; x < page.width; ++x) row[x] = page.dot(x, y) ? 0 : 255;
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(page.width);
  image.height = static_cast<png_uint_32>(page.height);
  image.format = PNG_FORMAT_GRAY;
  auto temp = path;
  temp += ".partial";
  // Rows are packed without padding, so the row stride equals page.width; the 0 before the pixels
  // asks for no 16-to-8-bit conversion.
  if (!png_image_write_to_file(&image, temp.string().c_str(), 0, gray.data(), page.width, nullptr)) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return Err(fmt::format("write {}: {}", temp.string(), image.message));
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return Err(fmt::format("write {}: {}", path.string(), ec.message()));
  }
  return OkStatus();
}

Result<GrayPixels> ReadGrayPng(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.string().c_str())) {
    return Err(fmt::format("read {}: {}", path.string(), image.message));
  }
  // The begin call filled in the file's own format; replacing it before the finish call is what
  // requests the conversion to grey. PNG_IMAGE_SIZE below depends on it too: a 4 x 3 image then
  // needs 12 bytes.
  image.format = PNG_FORMAT_GRAY;
  GrayPixels out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return Err(fmt::format("read {}: {}", path.string(), image.message));
  }
  return out;
}

}  // namespace calverin::escpos
