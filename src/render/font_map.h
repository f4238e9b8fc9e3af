// The font map: the faces the renderer may draw with and which of them draws a character.
//
// Faces are registered fonts (the embedded receipt font) followed by the installed fonts of
// the index. A character goes to the first face, in query order, that has a glyph for it:
// the query's families one after the other, each represented by its face closest to regular
// weight, normal width and upright style, then the families its script prefers
// (font_fallback.h; pictographs try theirs first), then every other face, likewise most
// regular first.
// Answers are cached per character. Font files are opened only when a face is first chosen;
// a face whose file cannot be opened any more is dropped and the next one answers.
//
// Thread-safety: none. The text renderer serialises every use under its mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>

#include "core/error.h"
#include "render/font_index.h"

namespace calverin::render {

class FontMap {
 public:
  static Result<std::unique_ptr<FontMap>> New();
  ~FontMap();
  FontMap(const FontMap&) = delete;
  FontMap& operator=(const FontMap&) = delete;

  // Registers a font held in memory for the life of the map under `location`, with `family`
  // as its first family name. Fails when the data is not a usable font.
  Status RegisterMemory(std::span<const uint8_t> data, std::string location, std::string family);
  // Adds installed faces from the index.
  void AddIndexed(std::vector<IndexedFace> faces);
  // Sets the families asked for, in order. Generic families ("sans-serif", "serif",
  // "monospace") stand for the concrete families `generic` lists for them, first match wins.
  void SetQuery(const std::vector<std::string>& families,
                const std::function<std::vector<std::string>(std::string_view)>& generic);

  // The face that draws `c`, or -1 when none has a glyph for it.
  int FaceFor(char32_t c);

  const std::string& Location(int face) const { return faces_[face]->location; }
  const std::string& Family(int face) const { return faces_[face]->desc.families.front(); }

  // The shaping font of `face` at a size in 26.6 pixels (one em = size26 units), cached.
  hb_font_t* ShapingFont(int face, int32_t size26);
  // The FreeType face set to that size, or null when FreeType refuses the size.
  FT_Face RasterFace(int face, int32_t size26);

 private:
  struct Face {
    IndexedFace desc;
    std::string location;
    std::span<const uint8_t> memory;  // registered fonts; empty for installed ones
    bool registered = false;
    bool loaded = false;
    bool dead = false;
    FT_Face ft = nullptr;
    int32_t ftSize = 0;
    hb_face_t* hb = nullptr;
    std::vector<std::pair<int32_t, hb_font_t*>> fonts;
  };

  FontMap() = default;
  bool load(Face& face);
  void rebuildOrder();
  int bestOf(std::string_view family) const;
  // The first of `faces` that has `c` and loads, or -1.
  int firstCovering(std::span<const int> faces, char32_t c);
  // The faces of a fallback entry's families, found once per entry.
  const std::vector<int>& fallbackFaces(int key, std::span<const std::string_view> families);

  FT_Library library_ = nullptr;
  std::vector<std::unique_ptr<Face>> faces_;
  std::vector<std::string> query_;
  std::vector<std::vector<std::string>> queryExpanded_;
  std::vector<int> order_;  // the query's faces, then every other face
  size_t queryFaces_ = 0;    // how many of order_ the query's families gave
  std::unordered_map<int, std::vector<int>> fallback_;
  // Cached answers: -2 unknown, -1 none, else the face.
  std::vector<int32_t> basicCache_;
  std::unordered_map<char32_t, int32_t> otherCache_;
};

}  // namespace calverin::render
