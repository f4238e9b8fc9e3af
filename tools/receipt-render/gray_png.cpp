#include "gray_png.h"

#include <png.h>

#include <cstring>
#include <system_error>

namespace calverin::receipt {

namespace fs = std::filesystem;

Status WriteGrayPng(const fs::path& path, const render::GrayImage& page) {
  if (page.width <= 0 || page.height <= 0) return Err("write png: empty page");
  fs::path partial = path;
  partial += ".partial";
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(page.width);
  image.height = static_cast<png_uint_32>(page.height);
  image.format = PNG_FORMAT_GRAY;
  if (!png_image_write_to_file(&image, partial.c_str(), 0, page.pixels.data(), page.width, nullptr)) {
    std::error_code ec;
    fs::remove(partial, ec);
    return Err(Errorf("write png {}: {}", path.string(), image.message));
  }
  std::error_code ec;
  fs::rename(partial, path, ec);
  if (ec) {
    fs::remove(partial, ec);
    return Err(Errorf("write png {}: {}", path.string(), ec.message()));
  }
  return OkStatus();
}

Result<render::GrayImage> ReadGrayPng(const fs::path& path) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    return Err(Errorf("read png {}: {}", path.string(), image.message));
  }
  image.format = PNG_FORMAT_GRAY;
  render::GrayImage page(static_cast<int>(image.width), static_cast<int>(image.height), 255);
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, page.pixels.data(), page.width, nullptr)) {
    png_image_free(&image);
    return Err(Errorf("read png {}: {}", path.string(), image.message));
  }
  return page;
}

}  // namespace calverin::receipt
