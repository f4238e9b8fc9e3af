/*
 * Builds the list of usable faces in the installed font files, and opens with FreeType only files
 * whose path, size or modification time the cached index does not match. BuildFontIndex decodes
 * the cache, compares it with the listed files, scans the rest, rewrites the cache if anything
 * differs and flattens the faces into one list. Writer and Reader mirror each other: the field
 * order in EncodeFontIndex must match DecodeFontIndex and ReadFace, and a changed layout needs a
 * new kFormatVersion. A cache that fails one check is dropped whole and its files are scanned
 * again.
 */
#include "render/font_index.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <system_error>

#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H
#include FT_TRUETYPE_TABLES_H

#include <fmt/format.h>

#include "core/defer.h"
#include "core/utf8.h"

namespace calverin::render {
namespace {

constexpr std::string_view kMagic = "CALVFIDX";
constexpr uint32_t kFormatVersion = 1;
// Bounds that no real index comes near; they keep a damaged file from asking for absurd
// allocations before its checksum is even looked at.
constexpr size_t kMaxCacheBytes = size_t{512} << 20;
// AddFamily applies the same limit, so an indexed family name can be read back.
constexpr uint32_t kMaxString = 4096;
constexpr uint32_t kMaxFacesPerFile = 4096;
constexpr uint32_t kMaxNames = 256;
// Below kMaxFacesPerFile, so the face count of a scanned file passes the decoder's check.
constexpr int kMaxFacesScanned = 256;

// 64-bit FNV-1a; the multiplication wraps modulo 2^64 by design. Changing it makes existing cache
// files fail their checksum.
uint64_t Fnv1a(std::string_view data) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Name-table strings: UTF-16BE on the Unicode and Windows platforms, and plain ASCII from the
// Macintosh Roman ones (anything else there is skipped rather than guessed).
std::optional<std::string> DecodeName(const FT_SfntName& name) {
  std::string out;
  if (name.platform_id == TT_PLATFORM_APPLE_UNICODE ||
      (name.platform_id == TT_PLATFORM_MICROSOFT &&
       (name.encoding_id == TT_MS_ID_UNICODE_CS || name.encoding_id == TT_MS_ID_UCS_4))) {
    std::u32string chars;
    // Testing i + 1 drops an odd trailing byte instead of reading past the string.
    for (FT_UInt i = 0; i + 1 < name.string_len; i += 2) {
      char32_t unit = static_cast<char32_t>((name.string[i] << 8) | name.string[i + 1]);
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of 2 plus the loop's own passes over all four bytes.
      if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < name.string_len) {
        char32_t low = static_cast<char32_t>((name.string[i + 2] << 8) | name.string[i + 3]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          chars.push_back(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A surrogate without its partner becomes the replacement character, so the UTF-8 encoder is
      // not handed half a pair.
      if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
      chars.push_back(unit);
    }
    out = utf8::Encode(chars);
  } else if (name.platform_id == TT_PLATFORM_MACINTOSH && name.encoding_id == TT_MAC_ID_ROMAN) {
    for (FT_UInt i = 0; i < name.string_len; ++i) {
      // One byte outside ASCII rejects the whole name, not just that character.
      if (name.string[i] >= 0x80) return std::nullopt;
      out.push_back(static_cast<char>(name.string[i]));
    }
  } else {
    return std::nullopt;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Keeps the first spelling of a name and drops later ones that differ only in ASCII case; other
// letters must match byte for byte.
void AddFamily(std::vector<std::string>& families, std::string name) {
  if (name.empty() || name.size() > kMaxString) return;
  std::string lower = ToLowerAscii(name);
  for (const auto& f : families) {
    if (ToLowerAscii(f) == lower) return;
  }
  families.push_back(std::move(name));
}

// ---- cache file encoding ----

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { Bytes(v, 2); }
  void U32(uint32_t v) { Bytes(v, 4); }
  void U64(uint64_t v) { Bytes(v, 8); }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  // Mutable so that EncodeFontIndex can append the magic without a length prefix, hash what is
  // written so far and move the buffer out.
  std::string& out() { return out_; }

 private:
  // Lowest byte first whatever the host's byte order: a U16 of 400 (0x0190) is written as 90 01.
  void Bytes(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  std::string out_;
};

// Checks the remaining length before each read. After a false return the output may be unset, so
// callers must stop there.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U8(uint8_t& v) {
    uint64_t x;
    if (!Bytes(x, 1)) return false;
    v = static_cast<uint8_t>(x);
    return true;
  }
  bool U16(uint16_t& v) {
    uint64_t x;
    if (!Bytes(x, 2)) return false;
    v = static_cast<uint16_t>(x);
    return true;
  }
  bool U32(uint32_t& v) {
    uint64_t x;
    if (!Bytes(x, 4)) return false;
    v = static_cast<uint32_t>(x);
    return true;
  }
  bool U64(uint64_t& v) { return Bytes(v, 8); }
  bool Str(std::string& s) {
    uint32_t n;
    if (!U32(n) || n > kMaxString || n > Remaining()) return false;
    s.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // Whether `count` items of at least `minBytes` each can still follow.
  bool CanHold(uint64_t count, size_t minBytes) const { return count <= Remaining() / minBytes; }
  // Cannot wrap below zero: pos_ advances only after the length has been checked.
  size_t Remaining() const { return data_.size() - pos_; }

 private:
  bool Bytes(uint64_t& v, int n) {
    if (Remaining() < static_cast<size_t>(n)) return false;
    v = 0;
    // The unsigned char cast stops bytes from 0x80 up from being sign-extended into the higher
    // bits.
    for (int i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += static_cast<size_t>(n);
    return true;
  }
  std::string_view data_;
  size_t pos_ = 0;
};

// Reads the fields in the order EncodeFontIndex writes them. The path is stored once per file, so
// the caller fills it in.
bool ReadFace(Reader& r, IndexedFace& face) {
  uint8_t italic;
  uint32_t names;
  // Each name takes at least its 4-byte length, so CanHold keeps the resize below within what the
  // data can really contain.
  if (!r.U32(face.index) || !r.U16(face.weight) || !r.U16(face.width) || !r.U8(italic) ||
      !r.U32(names) || names > kMaxNames || !r.CanHold(names, 4)) {
    return false;
  }
  face.italic = italic != 0;
  face.families.resize(names);
  for (auto& name : face.families) {
    if (!r.Str(name)) return false;
  }
  uint32_t ranges;
  // A range is two U32 values, 8 bytes: with 80 bytes left, a count of 11 is refused before memory
  // is taken.
  if (!r.U32(ranges) || !r.CanHold(ranges, 8)) return false;
  face.coverage.resize(ranges);
  char32_t previousLast = 0;
  for (uint32_t i = 0; i < ranges; ++i) {
    uint32_t first, last;
    if (!r.U32(first) || !r.U32(last) || first > last || last > 0x10FFFF) return false;
    // The i > 0 test lets the first range start at U+0000, which would otherwise fail against the
    // initial 0.
    if (i > 0 && first <= previousLast) return false;  // must stay sorted for lookups
    face.coverage[i] = {first, last};
    previousLast = last;
  }
  return true;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  std::streamoff size = in.tellg();
  // tellg gives -1 on failure, which the size < 0 test catches before the cast.
  if (size < 0 || static_cast<uint64_t>(size) > kMaxCacheBytes) return std::nullopt;
  in.seekg(0, std::ios::beg);
  std::string data(static_cast<size_t>(size), '\0');
  if (!in.read(data.data(), size)) return std::nullopt;
  return data;
}

// Replaces `target` as a whole: a reader sees the old file or the new one, never a part.
Status WriteFileAtomically(const std::filesystem::path& target, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return Err(Wrap("create " + target.parent_path().string(), SystemError(ec.value())));
  std::random_device rd;
  // In the target's own directory, so the rename stays within one file system; the random name
  // keeps concurrent writers apart.
  auto temp = target.parent_path() / fmt::format(".calverin-{:08x}{:08x}", rd(), rd());
  Defer cleanup([&] {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
  });
  {
    // This scope closes the stream before the rename, because Windows can refuse to rename a file
    // that is still open.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return Err("create " + temp.string());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Forces buffered data out so that a failed write shows here, before the old file is replaced.
    out.flush();
    if (!out) return Err("write " + temp.string());
  }
  std::filesystem::rename(temp, target, ec);
  if (ec) return Err(Wrap("replace " + target.string(), SystemError(ec.value())));
  cleanup.Dismiss();
  return OkStatus();
}

// UTF-8 with forward slashes, used both for the cache and for a scanned face's path, so the two
// spell a path alike.
std::string PathText(const std::filesystem::path& path) {
  auto u8 = path.generic_u8string();
  return std::string(u8.begin(), u8.end());
}

}  // namespace

// Finds the last range starting at or before c; this needs sorted ranges that do not overlap. With
// 20-7E and A0-FF, 0x85 lands on 20-7E and fails against its end, while 0x41 passes. Empty
// coverage gives false.
bool IndexedFace::Covers(char32_t c) const {
  auto it = std::upper_bound(coverage.begin(), coverage.end(), c,
                             [](char32_t v, const CodepointRange& r) { return v < r.first; });
  if (it == coverage.begin()) return false;
  --it;
  return c <= it->last;
}

// Gives nothing for a null or bitmap-only face, one without a Unicode character map, or one that
// maps no characters. The path and index are left to ScanFontFile.
std::optional<IndexedFace> DescribeFace(FT_Face face) {
  if (face == nullptr || !FT_IS_SCALABLE(face)) return std::nullopt;
  // The character walk below follows the face's active map, so this selection must come first.
  if (FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0) return std::nullopt;

  IndexedFace out;
  FT_UInt glyph = 0;
  FT_ULong c = FT_Get_First_Char(face, &glyph);
  // FreeType reports the end of the map with glyph 0.
  while (glyph != 0) {
    char32_t cp = static_cast<char32_t>(c);
    if (cp <= 0x10FFFF) {
      // Adjacent characters extend the last range: 41, 42, 43, 61 become 41-43 and 61-61. One that
      // does not come after the last range is dropped, which keeps the order Covers relies on.
      if (!out.coverage.empty() && out.coverage.back().last + 1 == cp) {
        out.coverage.back().last = cp;
      } else if (out.coverage.empty() || out.coverage.back().last < cp) {
        out.coverage.push_back({cp, cp});
      }
    }
    c = FT_Get_Next_Char(face, c, &glyph);
  }
  if (out.coverage.empty()) return std::nullopt;

  // Added before the name table's entries, so FreeType's own family name comes first in the list.
  if (face->family_name != nullptr) AddFamily(out.families, face->family_name);
  FT_UInt count = FT_Get_Sfnt_Name_Count(face);
  for (FT_UInt i = 0; i < count && out.families.size() < kMaxNames; ++i) {
    FT_SfntName name;
    if (FT_Get_Sfnt_Name(face, i, &name) != 0) continue;
    if (name.name_id != TT_NAME_ID_FONT_FAMILY && name.name_id != TT_NAME_ID_TYPOGRAPHIC_FAMILY) continue;
    if (auto text = DecodeName(name)) AddFamily(out.families, std::move(*text));
  }

  const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  // FreeType marks a missing OS/2 table with version 0xFFFF; its fields then hold nothing to use.
  if (os2 != nullptr && os2->version != 0xFFFF) {
    // Out-of-range values are pulled in: a weight of 0 becomes 1, and 1200 becomes 1000.
    out.weight = static_cast<uint16_t>(std::clamp<int>(os2->usWeightClass, 1, 1000));
    out.width = static_cast<uint16_t>(std::clamp<int>(os2->usWidthClass, 1, 9));
    // Bit 0 is italic and bit 9 oblique; either one counts as italic here.
    out.italic = (os2->fsSelection & ((1u << 0) | (1u << 9))) != 0;
  } else {
    out.weight = (face->style_flags & FT_STYLE_FLAG_BOLD) != 0 ? 700 : 400;
    out.italic = (face->style_flags & FT_STYLE_FLAG_ITALIC) != 0;
  }
  return out;
}

std::vector<IndexedFace> ScanFontFile(FT_Library library, const std::filesystem::path& path) {
  std::vector<IndexedFace> faces;
  std::string file = path.string();
  FT_Face probe = nullptr;
  // Index -1 opens no particular face but gives the number of faces. A file FreeType cannot open
  // yields an empty list, which is cached too, so it is not tried again until its size or time
  // changes.
  if (FT_New_Face(library, file.c_str(), -1, &probe) != 0) return faces;
  FT_Long count = probe->num_faces;
  FT_Done_Face(probe);
  for (FT_Long i = 0; i < count && i < kMaxFacesScanned; ++i) {
    FT_Face face = nullptr;
    if (FT_New_Face(library, file.c_str(), i, &face) != 0) continue;
    if (auto described = DescribeFace(face)) {
      described->path = PathText(path);
      // The face's number inside the file, not its place in this list; the two differ once a face
      // has been skipped.
      described->index = static_cast<uint32_t>(i);
      faces.push_back(std::move(*described));
    }
    FT_Done_Face(face);
  }
  return faces;
}

std::string EncodeFontIndex(const std::vector<IndexedFile>& files) {
  Writer w;
  w.out().append(kMagic);
  w.U32(kFormatVersion);
  w.U32(static_cast<uint32_t>(files.size()));
  for (const auto& f : files) {
    w.Str(PathText(f.file.path));
    w.U64(f.file.size);
    // A negative time survives the round trip: -1 is stored as all ones and cast back to -1 when
    // decoded.
    w.U64(static_cast<uint64_t>(f.file.modified));
    w.U32(static_cast<uint32_t>(f.faces.size()));
    for (const auto& face : f.faces) {
      w.U32(face.index);
      w.U16(face.weight);
      w.U16(face.width);
      w.U8(face.italic ? 1 : 0);
      w.U32(static_cast<uint32_t>(face.families.size()));
      for (const auto& name : face.families) w.Str(name);
      w.U32(static_cast<uint32_t>(face.coverage.size()));
      for (const auto& range : face.coverage) {
        w.U32(range.first);
        w.U32(range.last);
      }
    }
  }
  // Hashed before it is appended, so the sum covers everything ahead of it, magic and version
  // included.
  uint64_t sum = Fnv1a(w.out());
  w.U64(sum);
  return std::move(w.out());
}

std::optional<std::vector<IndexedFile>> DecodeFontIndex(std::string_view data) {
  // An empty index is exactly 24 bytes: magic 8, version 4, count 4, checksum 8. The check also
  // keeps the subtractions of 8 below from wrapping.
  if (data.size() < kMagic.size() + 16 || data.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  std::string_view body = data.substr(0, data.size() - 8);
  Reader tail(data.substr(data.size() - 8));
  uint64_t sum;
  if (!tail.U64(sum) || sum != Fnv1a(body)) return std::nullopt;

  Reader r(body.substr(kMagic.size()));
  uint32_t version, count;
  // 24 is the least a file entry takes: path length 4, size 8, time 8, face count 4.
  if (!r.U32(version) || version != kFormatVersion || !r.U32(count) || !r.CanHold(count, 24)) {
    return std::nullopt;
  }
  std::vector<IndexedFile> files(count);
  for (auto& f : files) {
    std::string path;
    uint64_t modified;
    uint32_t faces;
    // A path that is not UTF-8 would make std::filesystem throw on Windows (wide paths).
    if (!r.Str(path) || !utf8::IsValid(path) || !r.U64(f.file.size) || !r.U64(modified) || !r.U32(faces) ||
        faces > kMaxFacesPerFile || !r.CanHold(faces, 17)) {
      return std::nullopt;
    }
    f.file.path = std::filesystem::path(std::u8string(path.begin(), path.end()));
    f.file.modified = static_cast<int64_t>(modified);
    // The 17 checked above is a face with no names or ranges: index 4, weight 2, width 2, italic 1
    // and two counts of 4.
    f.faces.resize(faces);
    for (auto& face : f.faces) {
      if (!ReadFace(r, face)) return std::nullopt;
      face.path = path;
    }
  }
  // Leftover bytes mean the data does not have the expected layout, so the whole index is refused.
  if (r.Remaining() != 0) return std::nullopt;
  return files;
}

// Fails only when the fonts cannot be listed or FreeType cannot start; an unreadable cache or a
// failed cache write does not stop it.
Result<FontIndex> BuildFontIndex(FontSource& source, const std::filesystem::path& cacheDir) {
  ASSIGN_OR_RETURN(auto listed, source.ListFiles(), "list installed fonts");
  // Makes the order of the resulting faces independent of the order the source lists files in.
  std::sort(listed.begin(), listed.end(),
            [](const FontFile& a, const FontFile& b) { return a.path < b.path; });

  FontIndex index;
  const auto cachePath = cacheDir / kFontIndexFileName;
  std::map<std::filesystem::path, IndexedFile> cached;
  if (auto data = ReadWholeFile(cachePath)) {
    if (auto files = DecodeFontIndex(*data)) {
      index.report.cacheRead = true;
      for (auto& f : *files) {
        auto path = f.file.path;
        cached.emplace(std::move(path), std::move(f));
      }
    }
  }

  FT_Library library = nullptr;
  Defer freeLibrary([&] {
    if (library != nullptr) FT_Done_FreeType(library);
  });
  std::vector<IndexedFile> files;
  files.reserve(listed.size());
  size_t reused = 0;
  for (const auto& file : listed) {
    auto it = cached.find(file.path);
    if (it != cached.end() && it->second.file.size == file.size &&
        it->second.file.modified == file.modified) {
      // The entry is emptied but stays in the map, so cached.size() still counts it in the
      // comparison below.
      files.push_back(std::move(it->second));
      ++reused;
      continue;
    }
    // FreeType starts at the first file that needs scanning; when the cache matches every file it
    // is not started.
    if (library == nullptr && FT_Init_FreeType(&library) != 0) {
      library = nullptr;
      return Err("index installed fonts: cannot start FreeType");
    }
    files.push_back({file, ScanFontFile(library, file.path)});
    ++index.report.filesScanned;
  }

  // Rewrite when the installed set differs from what the cache described in any way.
  bool changed = !index.report.cacheRead || index.report.filesScanned > 0 || reused != cached.size();
  // If the cache had 10 files and one was removed, 9 are reused and none scanned, and 9 against 10
  // triggers the rewrite. Encoding must come before the loop below, which moves the faces out of
  // files.
  if (changed) index.report.cacheWritten = WriteFileAtomically(cachePath, EncodeFontIndex(files)).has_value();

  for (auto& f : files) {
    for (auto& face : f.faces) index.faces.push_back(std::move(face));
  }
  return index;
}

}  // namespace calverin::render
