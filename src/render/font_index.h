// The index of installed fonts: for every usable face its file, family names, style and the
// characters it covers. Building it means opening every font file, so it is kept on disk
// under the data directory's "font-cache" and only files that changed are scanned again.
// A missing, stale or damaged cache file only costs a rescan.
//
// Thread-safety: plain values and free functions; nothing shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

#include "core/error.h"
#include "render/font_source.h"

namespace calverin::render {

inline constexpr std::string_view kFontIndexFileName = "font-index.bin";

struct CodepointRange {
  char32_t first = 0;
  char32_t last = 0;  // inclusive
};

// One face of a font file as the font map needs it.
struct IndexedFace {
  std::string path;    // UTF-8; empty for faces that do not come from a file
  uint32_t index = 0;  // face within a collection file
  std::vector<std::string> families;
  uint16_t weight = 400;  // OS/2 weight class
  uint16_t width = 5;     // OS/2 width class, 5 is normal
  bool italic = false;    // italic or oblique
  std::vector<CodepointRange> coverage;  // sorted, disjoint

  bool Covers(char32_t c) const;
};

// One font file with the usable faces found in it (possibly none, so that files without
// usable faces are not opened again at every start).
struct IndexedFile {
  FontFile file;
  std::vector<IndexedFace> faces;
};

struct FontIndexReport {
  bool cacheRead = false;     // a valid cache file was found
  size_t filesScanned = 0;    // files opened because the cache did not know them as they are
  bool cacheWritten = false;  // the cache file was (re)written
};

struct FontIndex {
  std::vector<IndexedFace> faces;
  FontIndexReport report;
};

// Describes an open face: names, style and coverage. Nothing when the face cannot be drawn
// from outlines with Unicode characters (bitmap-only or symbol-encoded faces).
std::optional<IndexedFace> DescribeFace(FT_Face face);

// The usable faces of one font file.
std::vector<IndexedFace> ScanFontFile(FT_Library library, const std::filesystem::path& path);

// The cache file's bytes and back. Decoding refuses anything malformed, truncated or with
// a wrong checksum.
std::string EncodeFontIndex(const std::vector<IndexedFile>& files);
std::optional<std::vector<IndexedFile>> DecodeFontIndex(std::string_view data);

// Lists the source's files, takes what the cache in `cacheDir` knows about unchanged files,
// scans the rest and rewrites the cache when anything changed. Failing to read or write the
// cache is not an error; failing to list the installed fonts is.
Result<FontIndex> BuildFontIndex(FontSource& source, const std::filesystem::path& cacheDir);

}  // namespace calverin::render
