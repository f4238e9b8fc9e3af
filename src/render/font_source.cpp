/*
 * Reads a font file's size and last write time through the error-code overloads, so a vanished
 * file yields an error naming its path instead of an exception.
 */
#include <system_error>

#include "render/font_source.h"

namespace calverin::render {

Result<FontFile> StatFontFile(const std::filesystem::path& path) {
  std::error_code ec;
  FontFile file;
  file.path = path;
  file.size = std::filesystem::file_size(path, ec);
  if (ec) return Err(Wrap("stat font " + path.string(), SystemError(ec.value())));
  file.modified = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
  if (ec) return Err(Wrap("stat font " + path.string(), SystemError(ec.value())));
  return file;
}

}  // namespace calverin::render
