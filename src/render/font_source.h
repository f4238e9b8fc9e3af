// Where the installed fonts come from: the platform's list of font files and its answer
// to a generic family name. fontconfig on Linux; the fonts folder on Windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace calverin::render {

// One installed font file with what tells whether an indexed copy of it is still current.
struct FontFile {
  std::filesystem::path path;
  uint64_t size = 0;
  int64_t modified = 0;  // last write time in the file clock's ticks
};

class FontSource {
 public:
  virtual ~FontSource() = default;
  // Every installed font file, each once.
  virtual Result<std::vector<FontFile>> ListFiles() = 0;
  // The concrete family names that a generic family ("sans-serif") stands for, best first.
  virtual std::vector<std::string> GenericFamilies(std::string_view generic) = 0;
};

// The platform's installed fonts.
std::unique_ptr<FontSource> NewSystemFontSource();

// Windows: the font files in these folders (the system's source uses the Windows fonts
// folder and the user's own). Listing fails when none of them holds a font file.
std::unique_ptr<FontSource> NewFolderFontSource(std::vector<std::filesystem::path> folders);

// Size and modification time of `path`, for FontSource implementations.
Result<FontFile> StatFontFile(const std::filesystem::path& path);

}  // namespace calverin::render
