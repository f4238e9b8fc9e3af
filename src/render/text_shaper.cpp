#include "render/text_shaper.h"

#include <algorithm>
#include <cmath>

#include <fribidi.h>

namespace calverin::render {
namespace {

// Characters that never decide which font draws a stretch of text: it is always wrong to
// switch fonts just for a space, a control or an invisible format character, and doing so
// would cut a word of another script apart from its neighbours. They stay with the font
// of the character before them. (U+1680 OGHAM SPACE MARK is visible and is not one.)
bool KeepsPreviousFace(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;              // controls
  if (c == 0x20 || c == 0xA0 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F ||
      c == 0x3000) {
    return true;                                                         // space separators
  }
  if (c == 0x2028 || c == 0x2029) return true;                           // line, paragraph separators
  // Default ignorable code points.
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 || (c >= 0xFFF0 && c <= 0xFFF8) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

// Scripts that take the script of their neighbours.
bool IsWeakScript(hb_script_t s) {
  return s == HB_SCRIPT_COMMON || s == HB_SCRIPT_INHERITED || s == HB_SCRIPT_UNKNOWN;
}

}  // namespace

hb_direction_t DirectionForRunes(std::u32string_view chars) {
  for (char32_t c : chars) {
    FriBidiCharType type = fribidi_get_bidi_type(c);
    if (type == FRIBIDI_TYPE_LTR) return HB_DIRECTION_LTR;
    if (type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL) return HB_DIRECTION_RTL;
  }
  return HB_DIRECTION_LTR;
}

bool HasStrongDirection(std::u32string_view chars) {
  for (char32_t c : chars) {
    FriBidiCharType type = fribidi_get_bidi_type(c);
    if (type == FRIBIDI_TYPE_LTR || type == FRIBIDI_TYPE_RTL || type == FRIBIDI_TYPE_AL) return true;
  }
  return false;
}

bool NeedsBidi(char32_t c) {
  // Nothing below the Hebrew block is right-to-left, an Arabic digit or a direction control.
  if (c < 0x0590) return false;
  FriBidiCharType type = fribidi_get_bidi_type(c);
  return FRIBIDI_IS_RTL(type) || FRIBIDI_IS_ARABIC(type) || FRIBIDI_IS_EXPLICIT(type) ||
         FRIBIDI_IS_ISOLATE(type) || type == FRIBIDI_TYPE_PDF;
}

int32_t SizeTo26(float size) {
  if (!(size > 0.0f) || std::isnan(size)) return 0;
  if (size > kMaxFontSize) size = kMaxFontSize;
  return static_cast<int32_t>(size * 64.0f);
}

Shaper::Shaper(FontMap& fonts)
    : fonts_(fonts), buffer_(hb_buffer_create()), unicode_(hb_unicode_funcs_get_default()) {}

Shaper::~Shaper() { hb_buffer_destroy(buffer_); }

void Shaper::Itemize(std::u32string_view text, std::vector<Segment>& out, size_t* firstStrong) {
  out.clear();
  const size_t n = text.size();
  if (firstStrong != nullptr) *firstStrong = n;
  if (n == 0) return;
  if (defaultFace_ < 0) {
    // The face of the space character stands in for characters that no face has.
    defaultFace_ = fonts_.FaceFor(U' ');
    if (defaultFace_ < 0) defaultFace_ = 0;
  }

  faces_.resize(n);
  scripts_.resize(n);
  bool bidi = false;
  size_t strong = n;
  for (size_t i = 0; i < n; ++i) {
    char32_t c = text[i];
    if (i > 0 && KeepsPreviousFace(c)) {
      faces_[i] = faces_[i - 1];
    } else {
      int face = fonts_.FaceFor(c);
      faces_[i] = face >= 0 ? face : defaultFace_;
    }
    scripts_[i] = hb_unicode_script(unicode_, c);
    if (strong == n && !IsWeakScript(scripts_[i])) strong = i;
    bidi = bidi || NeedsBidi(c);
  }
  if (firstStrong != nullptr) *firstStrong = strong;

  // Common and inherited characters join the script before them; those at the start join
  // the first real script after them.
  hb_script_t current = strong < n ? scripts_[strong] : HB_SCRIPT_COMMON;
  for (size_t i = 0; i < n; ++i) {
    if (IsWeakScript(scripts_[i])) {
      scripts_[i] = current;
    } else {
      current = scripts_[i];
    }
  }

  levels_.assign(n, 0);
  bidi_ = false;
  baseDirection_ = FRIBIDI_PAR_LTR;
  if (bidi) {
    static_assert(sizeof(char32_t) == sizeof(FriBidiChar));
    const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
    bidiTypes_.resize(n);
    bracketTypes_.resize(n);
    fribidi_get_bidi_types(chars, static_cast<FriBidiStrIndex>(n), bidiTypes_.data());
    fribidi_get_bracket_types(chars, static_cast<FriBidiStrIndex>(n), bidiTypes_.data(),
                              bracketTypes_.data());
    // The direction of the first strongly directed letter (rules P2 and P3).
    FriBidiParType base = FRIBIDI_PAR_ON;
    if (fribidi_get_par_embedding_levels_ex(bidiTypes_.data(), bracketTypes_.data(),
                                            static_cast<FriBidiStrIndex>(n), &base,
                                            reinterpret_cast<FriBidiLevel*>(levels_.data())) == 0) {
      levels_.assign(n, 0);  // out of memory in FriBidi: lay out left to right
    } else {
      bidi_ = true;
      baseDirection_ = base;
    }
  }

  size_t start = 0;
  for (size_t i = 1; i <= n; ++i) {
    if (i < n && faces_[i] == faces_[start] && scripts_[i] == scripts_[start] &&
        levels_[i] == levels_[start]) {
      continue;
    }
    Segment seg;
    seg.start = start;
    seg.end = i;
    seg.face = faces_[start];
    seg.script = scripts_[start];
    seg.level = static_cast<uint8_t>(levels_[start]);
    const std::u32string_view chars = text.substr(start, i - start);
    if (HasStrongDirection(chars) || !bidi_) {
      seg.direction = DirectionForRunes(chars);
    } else {
      seg.direction = seg.level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR;
    }
    out.push_back(seg);
    start = i;
  }
}

ShapedRun Shaper::Shape(std::u32string_view text, size_t start, size_t end, int face,
                        hb_script_t script, hb_direction_t direction, int32_t size26, bool flags) {
  hb_buffer_clear_contents(buffer_);
  hb_buffer_set_flags(buffer_, flags ? HB_BUFFER_FLAG_PRODUCE_UNSAFE_TO_CONCAT : HB_BUFFER_FLAG_DEFAULT);
  static_assert(sizeof(char32_t) == sizeof(hb_codepoint_t));
  hb_buffer_add_codepoints(buffer_, reinterpret_cast<const hb_codepoint_t*>(text.data()),
                           static_cast<int>(text.size()), static_cast<unsigned>(start),
                           static_cast<int>(end - start));
  hb_buffer_set_direction(buffer_, direction);
  hb_buffer_set_script(buffer_, script);
  hb_shape(fonts_.ShapingFont(face, size26), buffer_, nullptr, 0);

  ShapedRun run;
  run.info = hb_buffer_get_glyph_infos(buffer_, &run.count);
  run.pos = hb_buffer_get_glyph_positions(buffer_, nullptr);
  for (unsigned i = 0; i < run.count; ++i) run.advance += run.pos[i].x_advance;
  return run;
}

const std::vector<uint32_t>& Shaper::VisualOrder(const std::vector<Segment>& segments) {
  order_.resize(segments.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  if (!bidi_ || segments.empty()) return order_;
  const size_t n = segments.back().end;
  // FriBidi reorders a copy: rule L1 may lower the levels of trailing white space, which
  // must not change how the runs were cut.
  lineLevels_.assign(levels_.begin(), levels_.begin() + static_cast<ptrdiff_t>(n));
  visualToLogical_.resize(n);
  for (size_t i = 0; i < n; ++i) visualToLogical_[i] = static_cast<int32_t>(i);
  if (fribidi_reorder_line(0, bidiTypes_.data(), static_cast<FriBidiStrIndex>(n), 0,
                           static_cast<FriBidiParType>(baseDirection_),
                           reinterpret_cast<FriBidiLevel*>(lineLevels_.data()), nullptr,
                           visualToLogical_.data()) == 0) {
    return order_;  // out of memory in FriBidi: stored order
  }
  // A run's characters stay together through the reordering (a run never spans a level
  // change); it goes where the leftmost of them went.
  orderKey_.assign(n, 0);
  for (size_t v = 0; v < n; ++v) orderKey_[static_cast<size_t>(visualToLogical_[v])] = static_cast<int32_t>(v);
  runKey_.resize(segments.size());
  for (size_t j = 0; j < segments.size(); ++j) {
    runKey_[j] = *std::min_element(orderKey_.begin() + static_cast<ptrdiff_t>(segments[j].start),
                                   orderKey_.begin() + static_cast<ptrdiff_t>(segments[j].end));
  }
  std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return runKey_[a] < runKey_[b]; });
  return order_;
}

float Shaper::Walk(std::u32string_view text, int32_t size26, const RunCallback* onRun) {
  if (text.empty() || size26 <= 0) return 0.0f;
  Itemize(text, segments_);
  float pen = 0.0f;
  for (uint32_t j : VisualOrder(segments_)) {
    const Segment& seg = segments_[j];
    ShapedRun run = Shape(text, seg.start, seg.end, seg.face, seg.script, seg.direction, size26);
    if (onRun != nullptr) (*onRun)(pen, seg, run);
    pen += static_cast<float>(run.advance) / 64.0f;
  }
  return pen;
}

}  // namespace calverin::render
