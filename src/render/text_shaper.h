// Splitting text into runs that one font, one script and one direction can shape, and
// shaping them. `Walk` is the single definition of a text's width and of where each of its
// runs goes: runs are placed left to right in visual order, each advancing the pen by its
// advance (26.6 fixed point) divided by 64. The text is one line of one paragraph for the
// Unicode bidirectional algorithm: its direction is that of its first strongly directed
// letter (left to right when there is none), and the runs are put in the order FriBidi's
// line reordering gives their characters (rule L2), so that a price or a Latin word inside
// an Arabic or Hebrew line reads where a reader of that line expects it. Reordering only
// moves runs: the width is the sum of the runs' advances whatever their order.
//
// Thread-safety: none; it reuses one shaping buffer. The renderer serialises all use.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include <hb.h>

#include "render/font_map.h"

namespace calverin::render {

// A run of characters [start, end) of the text it was made from.
struct Segment {
  size_t start = 0;
  size_t end = 0;
  int face = 0;
  hb_script_t script = HB_SCRIPT_COMMON;
  uint8_t level = 0;  // bidirectional embedding level
  hb_direction_t direction = HB_DIRECTION_LTR;
};

// A glyph as drawn: which glyph of its face, the pen's advance past it and its offset
// from the pen, in 26.6 pixels.
struct PlacedGlyph {
  uint32_t glyph = 0;
  int32_t xAdvance = 0;
  int32_t xOffset = 0;
  int32_t yOffset = 0;
};

// Glyphs of one shaped run in visual order; valid until the next shaping.
struct ShapedRun {
  const hb_glyph_info_t* info = nullptr;
  const hb_glyph_position_t* pos = nullptr;
  unsigned count = 0;
  int64_t advance = 0;  // 26.6 pixels
};

// Left to right when the first strongly directed letter is left-to-right (or there is
// none), right to left when it is right-to-left. Embedding, override and isolate controls
// are classes of their own, not letters.
hb_direction_t DirectionForRunes(std::u32string_view chars);

// Whether the characters hold a strongly directed letter (class L, R or AL).
bool HasStrongDirection(std::u32string_view chars);

// Whether a character needs the full bidirectional algorithm: right-to-left letters,
// Arabic digits and explicit direction controls. Text without any is all at level 0.
bool NeedsBidi(char32_t c);

// A size in pixels as 26.6 fixed point, truncated towards zero. Sizes that are not
// positive finite numbers give 0 (nothing to measure or draw); very large ones are capped
// at kMaxFontSize so that glyph sizes and pen sums stay within integer range.
inline constexpr float kMaxFontSize = 8192.0f;
int32_t SizeTo26(float size);

class Shaper {
 public:
  explicit Shaper(FontMap& fonts);
  ~Shaper();
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Splits `text` into runs sharing face, script and bidirectional level, in stored
  // order. A run is shaped in the direction of its first strongly directed letter; a run
  // without one (spaces, punctuation, digits) in the direction of its level, so that
  // brackets inside right-to-left text are mirrored. `firstStrong` receives the index of
  // the first character with a script of its own (not common or inherited), or
  // text.size() when there is none.
  void Itemize(std::u32string_view text, std::vector<Segment>& out, size_t* firstStrong = nullptr);

  // The runs of the last Itemize, as indices into its output, in visual order from left
  // to right.
  const std::vector<uint32_t>& VisualOrder(const std::vector<Segment>& segments);

  // Shapes text[start, end) with the rest of `text` as context. With `flags`, the glyphs
  // carry unsafe-to-break and unsafe-to-concat marks.
  ShapedRun Shape(std::u32string_view text, size_t start, size_t end, int face, hb_script_t script,
                  hb_direction_t direction, int32_t size26, bool flags = false);

  // Shapes the whole text run by run and returns its width in pixels; `onRun`, when given,
  // receives each run with the pen position where it starts.
  using RunCallback = std::function<void(float pen, const Segment&, const ShapedRun&)>;
  float Walk(std::u32string_view text, int32_t size26, const RunCallback* onRun);

  FontMap& fonts() { return fonts_; }

 private:
  FontMap& fonts_;
  hb_buffer_t* buffer_;
  hb_unicode_funcs_t* unicode_;
  int defaultFace_ = -1;
  std::vector<int> faces_;
  std::vector<hb_script_t> scripts_;
  std::vector<uint32_t> bidiTypes_;
  std::vector<uint32_t> bracketTypes_;
  std::vector<int8_t> levels_;
  bool bidi_ = false;  // whether the last Itemize resolved levels other than 0
  uint32_t baseDirection_ = 0;  // FriBidiParType of the last Itemize
  std::vector<int8_t> lineLevels_;
  std::vector<int32_t> visualToLogical_;
  std::vector<uint32_t> order_;
  std::vector<int32_t> orderKey_;  // per character: its visual position
  std::vector<int32_t> runKey_;    // per run: the visual position of its leftmost character
  std::vector<Segment> segments_;
};

}  // namespace calverin::render
