/*
 * Chooses a face for each character and hands out the HarfBuzz and FreeType objects to shape and
 * draw with it. Registering fonts, adding indexed faces or setting the query each rebuilds one
 * ordered list of faces and empties the answer caches. FaceFor walks that list together with the
 * script's preferred faces, opens a file when its face is first chosen, and remembers the result.
 * The id it returns is a position in faces_, and ShapingFont and RasterFace expect such an id,
 * because FaceFor is what gets an installed face loaded.
 */
#include "render/font_map.h"

#include <algorithm>
#include <cstdlib>
#include <tuple>

#include <fmt/format.h>

#include "core/strings.h"
#include "render/font_fallback.h"

namespace calverin::render {
namespace {

// Differs from -1, so that "no face has it" can be cached too and is not searched for again.
constexpr int32_t kUnknown = -2;
// Characters below this index a flat table of 65,536 entries; the rest go to a hash map.
constexpr char32_t kBasicLimit = 0x10000;
// Sizes kept per face; receipts use a handful, so more only means a stray caller.
constexpr size_t kMaxSizesPerFace = 16;
constexpr size_t kMaxOtherCached = 65536;

// FT_Error_String returns null when FreeType is built without its message table, hence the numeric
// form.
std::string FtErrorText(FT_Error err) {
  const char* text = FT_Error_String(err);
  if (text != nullptr) return text;
  return fmt::format("FreeType error {}", err);
}

using strings::EqualFold;

bool IsGeneric(std::string_view family) {
  return EqualFold(family, "sans-serif") || EqualFold(family, "serif") ||
         EqualFold(family, "monospace");
}

// How far a face is from regular, normal width, upright; lower is closer.
auto Distance(const IndexedFace& f) {
  return std::make_tuple(f.italic ? 1 : 0, std::abs(static_cast<int>(f.width) - 5),
                         std::abs(static_cast<int>(f.weight) - 400));
}

}  // namespace

Result<std::unique_ptr<FontMap>> FontMap::New() {
  std::unique_ptr<FontMap> map(new FontMap());
  if (FT_Error err = FT_Init_FreeType(&map->library_); err != 0) {
    // Keeps the destructor from shutting down a library that did not start.
    map->library_ = nullptr;
    return Err("start FreeType: " + FtErrorText(err));
  }
  map->basicCache_.assign(kBasicLimit, kUnknown);
  return map;
}

// Fonts go before the faces they were made from, and the FreeType faces before the library, since
// FT_Done_FreeType frees any face still open.
FontMap::~FontMap() {
  for (auto& face : faces_) {
    for (auto& [size, font] : face->fonts) hb_font_destroy(font);
    if (face->hb != nullptr) hb_face_destroy(face->hb);
    if (face->ft != nullptr) FT_Done_Face(face->ft);
  }
  if (library_ != nullptr) FT_Done_FreeType(library_);
}

// Neither FreeType nor HarfBuzz copies the data, so the bytes must outlive the map. Failing
// returns leave faces_ untouched, and the FreeType face is closed by hand where needed because
// Face has no destructor of its own.
Status FontMap::RegisterMemory(std::span<const uint8_t> data, std::string location, std::string family) {
  auto face = std::make_unique<Face>();
  face->memory = data;
  face->registered = true;
  face->location = std::move(location);
  FT_Error err = FT_New_Memory_Face(library_, data.data(), static_cast<FT_Long>(data.size()), 0, &face->ft);
  if (err != 0) {
    face->ft = nullptr;
    return Err(fmt::format("load font {}: {}", face->location, FtErrorText(err)));
  }
  auto desc = DescribeFace(face->ft);
  if (!desc) {
    FT_Done_Face(face->ft);
    return Err(fmt::format("load font {}: not a scalable font with Unicode characters", face->location));
  }
  face->desc = std::move(*desc);
  auto& names = face->desc.families;
  // Removes the name before putting it in front, so it is listed once and Family() reports it.
  std::erase_if(names, [&](const std::string& n) { return EqualFold(n, family); });
  names.insert(names.begin(), std::move(family));

  hb_blob_t* blob = hb_blob_create(reinterpret_cast<const char*>(data.data()),
                                   static_cast<unsigned>(data.size()), HB_MEMORY_MODE_READONLY,
                                   nullptr, nullptr);
  face->hb = hb_face_create(blob, 0);
  // The HarfBuzz face holds its own reference to the blob; this drops ours.
  hb_blob_destroy(blob);
  face->loaded = true;

  // Registered fonts come before every installed one.
  auto firstInstalled = std::find_if(faces_.begin(), faces_.end(),
                                     [](const auto& f) { return !f->registered; });
  // Inserting ahead of the installed faces shifts their ids, so ids obtained earlier are stale
  // afterwards. The rebuild that follows renews the lists and caches that hold ids.
  faces_.insert(firstInstalled, std::move(face));
  rebuildOrder();
  return OkStatus();
}

void FontMap::AddIndexed(std::vector<IndexedFace> faces) {
  for (auto& desc : faces) {
    // Family() reads the first name, so a face without one must not get in; one without coverage
    // could not answer for any character.
    if (desc.families.empty() || desc.coverage.empty()) continue;
    auto face = std::make_unique<Face>();
    // Must come before desc is moved from. Face 2 of a collection is shown as "path#2".
    face->location = desc.index == 0 ? desc.path : fmt::format("{}#{}", desc.path, desc.index);
    face->desc = std::move(desc);
    faces_.push_back(std::move(face));
  }
  rebuildOrder();
}

void FontMap::SetQuery(const std::vector<std::string>& families,
                       const std::function<std::vector<std::string>(std::string_view)>& generic) {
  query_ = families;
  queryExpanded_.clear();
  for (const auto& family : families) {
    // Without a `generic` callback a generic name is looked up like any concrete family.
    if (IsGeneric(family) && generic) {
      queryExpanded_.push_back(generic(family));
    } else {
      queryExpanded_.push_back({family});
    }
  }
  rebuildOrder();
}

// Returns the face of this family closest to regular, or -1 when no usable face carries the name.
int FontMap::bestOf(std::string_view family) const {
  int best = -1;
  for (size_t i = 0; i < faces_.size(); ++i) {
    const auto& f = *faces_[i];
    if (f.dead) continue;
    bool named = std::any_of(f.desc.families.begin(), f.desc.families.end(),
                             [&](const std::string& n) { return EqualFold(n, family); });
    if (!named) continue;
    // Ties go to the earlier face: registered fonts, then the index's order.
    if (best < 0 || Distance(f.desc) < Distance(faces_[best]->desc)) best = static_cast<int>(i);
  }
  return best;
}

// Must run after any change to faces_ or the query, because order_, fallback_ and both caches hold
// ids and answers that depend on them.
void FontMap::rebuildOrder() {
  order_.clear();
  std::vector<bool> taken(faces_.size(), false);
  for (const auto& candidates : queryExpanded_) {
    for (const auto& family : candidates) {
      int face = bestOf(family);
      if (face < 0) continue;
      if (!taken[face]) {
        order_.push_back(face);
        taken[face] = true;
      }
      // Each requested family yields at most one face: the first installed candidate ends the
      // search even when an earlier family already took that face.
      break;
    }
  }
  queryFaces_ = order_.size();
  fallback_.clear();
  std::vector<int> rest;
  for (size_t i = 0; i < faces_.size(); ++i) {
    if (!taken[i] && !faces_[i]->dead) rest.push_back(static_cast<int>(i));
  }
  // Being stable, the sort leaves equally distant faces in faces_ order, registered ones first.
  std::stable_sort(rest.begin(), rest.end(), [&](int a, int b) {
    return Distance(faces_[a]->desc) < Distance(faces_[b]->desc);
  });
  order_.insert(order_.end(), rest.begin(), rest.end());
  std::fill(basicCache_.begin(), basicCache_.end(), kUnknown);
  otherCache_.clear();
}

// Opens an installed face on first use. A failure marks it dead for good, so the file is not tried
// again for every character. The order is deliberately left alone here: FaceFor is walking spans
// over it, and a rebuild would invalidate them.
bool FontMap::load(Face& face) {
  if (face.loaded) return true;
  if (face.dead) return false;
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(face.desc.path.c_str());
  FT_Face ft = nullptr;
  if (blob == nullptr ||
      FT_New_Face(library_, face.desc.path.c_str(), static_cast<FT_Long>(face.desc.index), &ft) != 0 ||
      FT_Select_Charmap(ft, FT_ENCODING_UNICODE) != 0) {
    if (blob != nullptr) hb_blob_destroy(blob);
    if (ft != nullptr) FT_Done_Face(ft);
    face.dead = true;
    return false;
  }
  face.ft = ft;
  face.hb = hb_face_create(blob, face.desc.index);
  hb_blob_destroy(blob);
  face.loaded = true;
  return true;
}

int FontMap::FaceFor(char32_t c) {
  if (c < kBasicLimit) {
    if (basicCache_[c] != kUnknown) return basicCache_[c];
  } else if (auto it = otherCache_.find(c); it != otherCache_.end()) {
    return it->second;
  }

  // For a Thai letter the query's faces come first, then the Thai families, then the rest. For
  // U+1F600 the emoji families lead. The spans stay valid because loading a face changes neither
  // order_ nor fallback_.
  const std::span<const int> order(order_);
  const FallbackFamilies fallback = FallbackFor(c);
  const std::span<const int> preferred =
      fallback.key >= 0 ? std::span<const int>(fallbackFaces(fallback.key, fallback.families)) : std::span<const int>();
  int answer = -1;
  if (fallback.beforeQuery) answer = firstCovering(preferred, c);
  if (answer < 0) answer = firstCovering(order.first(queryFaces_), c);
  if (answer < 0 && !fallback.beforeQuery) answer = firstCovering(preferred, c);
  if (answer < 0) answer = firstCovering(order.subspan(queryFaces_), c);
  if (c < kBasicLimit) {
    basicCache_[c] = answer;
  } else {
    // Rare characters only; a text that walks through all of them must not grow this forever.
    if (otherCache_.size() >= kMaxOtherCached) otherCache_.clear();
    otherCache_[c] = answer;
  }
  return answer;
}

int FontMap::firstCovering(std::span<const int> faces, char32_t c) {
  for (int id : faces) {
    Face& face = *faces_[id];
    // The lists may still hold a face that died after they were built, so this is checked on each
    // walk.
    if (face.dead || !face.desc.Covers(c)) continue;
    if (!load(face)) continue;
    return id;
  }
  return -1;
}

const std::vector<int>& FontMap::fallbackFaces(int key, std::span<const std::string_view> families) {
  // An entry whose families are all absent is stored as an empty list, which also spares later
  // lookups.
  auto [it, added] = fallback_.try_emplace(key);
  if (added) {
    for (std::string_view family : families) {
      const int face = bestOf(family);
      if (face >= 0 && std::find(it->second.begin(), it->second.end(), face) == it->second.end()) {
        it->second.push_back(face);
      }
    }
  }
  return it->second;
}

// Size is in 1/64 pixel, so 12 pixels is 768. When the face already has 16 sizes, a new one
// destroys them all, so a returned font must not be kept across a call with another size.
hb_font_t* FontMap::ShapingFont(int id, int32_t size26) {
  Face& face = *faces_[id];
  for (auto& [size, font] : face.fonts) {
    if (size == size26) return font;
  }
  if (face.fonts.size() >= kMaxSizesPerFace) {
    for (auto& [size, font] : face.fonts) hb_font_destroy(font);
    face.fonts.clear();
  }
  hb_font_t* font = hb_font_create(face.hb);
  hb_font_set_scale(font, size26, size26);
  face.fonts.emplace_back(size26, font);
  return font;
}

FT_Face FontMap::RasterFace(int id, int32_t size26) {
  Face& face = *faces_[id];
  if (face.ft == nullptr) return nullptr;
  if (face.ftSize != size26) {
    // At 72 dpi a point equals a pixel, so size26 passes straight through as 26.6 pixels; width 0
    // means the same as the height.
    if (FT_Set_Char_Size(face.ft, 0, size26, 72, 72) != 0) {
      // FreeType's current size is no longer known, so the next request for a real size sets it
      // again.
      face.ftSize = 0;
      return nullptr;
    }
    face.ftSize = size26;
  }
  // There is one FT_Face per font, so asking for another size also changes the face returned
  // earlier.
  return face.ft;
}

}  // namespace calverin::render
