/*
 * Saves a page by encoding it as PNG in memory, writing the bytes to a neighbouring name and
 * renaming that into place, so a failed encoding touches no file. Loading reads the whole file
 * first and has libpng decode it straight into the pixels of a new page.
 */
#include "gray_png.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace calverin::receipt {

namespace fs = std::filesystem;

// libpng's file functions take narrow paths, which on Windows cannot name every file; the
// bytes go through memory and the files through std::filesystem paths instead.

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
  png_alloc_size_t size = 0;
  // With a null buffer libpng only computes the encoded size; the second call does the writing and
  // updates size to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, page.pixels.data(), page.width, nullptr)) {
    return Err(Errorf("write png {}: {}", path.string(), image.message));
  }
  std::vector<char> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, page.pixels.data(), page.width, nullptr)) {
    return Err(Errorf("write png {}: {}", path.string(), image.message));
  }
  std::error_code ec;
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(size));
    // Closing here flushes what is still buffered, so the check below also catches a late failure
    // such as a full disk. A failed open shows up there as well, because the stream stays in a
    // failed state.
    out.close();
    if (!out) {
      fs::remove(partial, ec);
      return Err(Errorf("write png {}: cannot write {}", path.string(), partial.string()));
    }
  }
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
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(Errorf("read png {}: cannot open the file", path.string()));
  const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return Err(Errorf("read png {}: {}", path.string(), image.message));
  }
  image.format = PNG_FORMAT_GRAY;
  // The dimensions come from the PNG header, so the buffer can only be allocated between the begin
  // and finish calls.
  render::GrayImage page(static_cast<int>(image.width), static_cast<int>(image.height), 255);
  // The background for removing alpha: a fully transparent pixel comes out as 255.
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, page.pixels.data(), page.width, nullptr)) {
    png_image_free(&image);
    return Err(Errorf("read png {}: {}", path.string(), image.message));
  }
  return page;
}

}  // namespace calverin::receipt
