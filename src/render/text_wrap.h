// Breaking text into printable lines.
//
// WrapText holds the rules: carriage returns removed, the text trimmed, paragraphs at line
// feeds; each line takes the longest prefix of what remains that fits (at least one
// character), broken at its last space after the first character when the paragraph goes
// on, trimmed, and kept even when that leaves it empty; spaces at the start of the rest
// are dropped.
//
// LineFitter answers "how long a prefix fits" as measuring every prefix from the longest
// down would, without shaping every prefix: it shapes what remains once and reads the
// width of a prefix from the glyph advances wherever the shaping engine marks the cut as
// safe to break, reshaping only a few characters around other cuts. Texts for which that
// shortcut is not known to be exact (right-to-left or joining scripts, direction
// controls) are measured prefix by prefix.
//
// Thread-safety: none; the renderer calls LineFitter under its mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "render/text_shaper.h"

namespace calverin::render {

// Unicode White_Space.
bool IsWhiteSpace(char32_t c);

// `fit(paragraph, start)` returns how many characters of paragraph[start..] go on the next
// line before the break rule, between 1 and what remains.
using FitFunction = std::function<size_t(std::u32string_view paragraph, size_t start)>;
std::vector<std::string> WrapText(std::string_view text, const FitFunction& fit);

class LineFitter {
 public:
  LineFitter(Shaper& shaper, int32_t size26, float maxWidth)
      : shaper_(shaper), size26_(size26), maxWidth_(maxWidth) {}

  // The largest k ≥ 1 such that the first k characters of paragraph[start..] measure at
  // most maxWidth, or 1 when none do. Successive calls for one paragraph reuse its shaping.
  size_t Fit(std::u32string_view paragraph, size_t start);

 private:
  float measure(std::u32string_view text) { return shaper_.Walk(text, size26_, nullptr); }
  size_t fitByMeasuring(std::u32string_view rest);
  bool buildLayout(std::u32string_view text);
  bool layoutCovers(std::u32string_view rest, size_t offset);
  float width(std::u32string_view rest, size_t k);

  Shaper& shaper_;
  int32_t size26_;
  float maxWidth_;

  // The layout: one shaping of paragraph_[base_..], when it is eligible for the shortcut.
  const char32_t* paragraph_ = nullptr;
  size_t paragraphSize_ = 0;
  size_t base_ = 0;
  bool eligible_ = false;
  std::vector<Segment> segments_;
  std::vector<int64_t> segmentAdvance_;
  std::vector<uint32_t> segmentOf_;  // per character
  std::vector<int64_t> advanceBefore_;  // per cluster start: advance in its run before it
  std::vector<uint8_t> breakSafe_;      // per position: a cut here keeps both sides as shaped
  std::vector<uint8_t> concatSafe_;     // per position: shaping may be resumed here
  std::vector<size_t> splicedFrom_;     // per unsafe cut: where its reshaping resumed, 0 for none
  std::vector<int64_t> splicedAdvance_; // per unsafe cut: advance in its run up to the cut

  // The current line: where the rest starts in the layout and the pen at each run.
  size_t offset_ = 0;
  size_t firstSegment_ = 0;
  size_t firstStrong_ = 0;
  std::vector<float> penBefore_;
  std::vector<Segment> scratch_;
};

}  // namespace calverin::render
