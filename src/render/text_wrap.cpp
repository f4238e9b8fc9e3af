#include "render/text_wrap.h"

#include <algorithm>

#include "core/utf8.h"

namespace calverin::render {
namespace {

// Reshaping attempts around one unsafe cut before falling back to the whole run.
constexpr int kMaxSpliceAttempts = 4;

// Scripts whose letters join: their shaping looks at characters outside the run.
bool Joins(hb_script_t s) { return s == HB_SCRIPT_MONGOLIAN || s == HB_SCRIPT_PHAGS_PA; }

std::u32string_view Trim(std::u32string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string> WrapText(std::string_view text, const FitFunction& fit) {
  std::u32string all = utf8::Decode(text);
  std::erase(all, U'\r');
  std::u32string_view body = Trim(all);
  std::vector<std::string> lines;
  if (body.empty()) return lines;
  size_t from = 0;
  while (true) {
    size_t feed = body.find(U'\n', from);
    std::u32string_view paragraph =
        body.substr(from, feed == std::u32string_view::npos ? std::u32string_view::npos : feed - from);
    size_t start = 0;
    while (start < paragraph.size()) {
      size_t remaining = paragraph.size() - start;
      size_t k = std::clamp<size_t>(fit(paragraph, start), 1, remaining);
      size_t take = k;
      if (k < remaining) {
        for (size_t p = k - 1; p >= 1; --p) {
          if (paragraph[start + p] == U' ') {
            take = p;
            break;
          }
        }
      }
      lines.push_back(utf8::Encode(Trim(paragraph.substr(start, take))));
      start += take;
      while (start < paragraph.size() && paragraph[start] == U' ') ++start;
    }
    if (feed == std::u32string_view::npos) break;
    from = feed + 1;
  }
  return lines;
}

size_t LineFitter::fitByMeasuring(std::u32string_view rest) {
  size_t k = rest.size();
  while (k > 1 && measure(rest.substr(0, k)) > maxWidth_) --k;
  return k;
}

bool LineFitter::buildLayout(std::u32string_view text) {
  size_t firstStrong = 0;
  shaper_.Itemize(text, segments_, &firstStrong);
  firstStrong_ = firstStrong;
  for (const auto& seg : segments_) {
    if (seg.level != 0 || seg.direction != HB_DIRECTION_LTR || Joins(seg.script)) return false;
  }
  const size_t n = text.size();
  segmentOf_.resize(n);
  advanceBefore_.assign(n + 1, 0);
  breakSafe_.assign(n + 1, 0);
  concatSafe_.assign(n + 1, 0);
  splicedFrom_.assign(n + 1, 0);
  splicedAdvance_.assign(n + 1, 0);
  segmentAdvance_.resize(segments_.size());
  for (size_t j = 0; j < segments_.size(); ++j) {
    const Segment& seg = segments_[j];
    std::fill(segmentOf_.begin() + seg.start, segmentOf_.begin() + seg.end, static_cast<uint32_t>(j));
    ShapedRun run = shaper_.Shape(text, seg.start, seg.end, seg.face, seg.script, seg.direction, size26_, true);
    segmentAdvance_[j] = run.advance;
    breakSafe_[seg.start] = 1;
    concatSafe_[seg.start] = 1;
    int64_t sum = 0;
    size_t previous = seg.start;
    for (unsigned g = 0; g < run.count; ++g) {
      size_t cluster = run.info[g].cluster;
      unsigned flags = hb_glyph_info_get_glyph_flags(&run.info[g]);
      if (cluster > seg.start && cluster < seg.end) {
        if (cluster != previous) {
          advanceBefore_[cluster] = sum;
          breakSafe_[cluster] = 1;
          concatSafe_[cluster] = 1;
          previous = cluster;
        }
        // Every glyph of a cluster speaks for the cut before it.
        if (flags & HB_GLYPH_FLAG_UNSAFE_TO_BREAK) breakSafe_[cluster] = 0;
        if (flags & HB_GLYPH_FLAG_UNSAFE_TO_CONCAT) concatSafe_[cluster] = 0;
      }
      sum += run.pos[g].x_advance;
    }
  }
  return true;
}

// Whether the layout, cut at `offset`, is exactly what shaping `rest` on its own gives: the
// cut is safe to break and `rest` falls into the same runs.
bool LineFitter::layoutCovers(std::u32string_view rest, size_t offset) {
  if (offset == 0) return true;
  if (!breakSafe_[offset]) return false;
  size_t firstStrong = 0;
  shaper_.Itemize(rest, scratch_, &firstStrong);
  size_t first = segmentOf_[offset];
  if (scratch_.size() != segments_.size() - first) return false;
  for (size_t i = 0; i < scratch_.size(); ++i) {
    const Segment& now = scratch_[i];
    const Segment& then = segments_[first + i];
    size_t expectedStart = i == 0 ? offset : then.start;
    if (now.start + offset != expectedStart || now.end + offset != then.end || now.face != then.face ||
        now.script != then.script || now.level != then.level || now.direction != then.direction) {
      return false;
    }
  }
  firstStrong_ = firstStrong;
  return true;
}

float LineFitter::width(std::u32string_view rest, size_t k) {
  // A prefix of only common characters (digits, punctuation) takes no script from what
  // follows it, so it is itemized differently from the layout.
  if (firstStrong_ < rest.size() && k <= firstStrong_) return measure(rest.substr(0, k));

  const size_t end = offset_ + k;
  const size_t j = segmentOf_[end - 1];
  const Segment& seg = segments_[j];
  const size_t start = std::max(seg.start, offset_);
  const int64_t cut = j == firstSegment_ ? advanceBefore_[offset_] : 0;
  int64_t partial = -1;
  if (end == seg.end) {
    partial = segmentAdvance_[j] - cut;
  } else if (breakSafe_[end]) {
    partial = advanceBefore_[end] - cut;
  } else {
    // Resume shaping at the nearest earlier place that allows it and splice, as long as the
    // new glyphs also allow it at their start.
    // Later lines of the paragraph ask about the same cuts again; a splice stays valid as
    // long as the place it resumed at is still inside the line's part of the run.
    if (splicedFrom_[end] > start) {
      partial = splicedAdvance_[end] - cut;
    } else {
      std::u32string_view prefix = rest.substr(0, k);
      int attempts = 0;
      for (size_t c = end - 1; c > start && attempts < kMaxSpliceAttempts; --c) {
        if (!concatSafe_[c]) continue;
        ++attempts;
        ShapedRun run = shaper_.Shape(prefix, c - offset_, k, seg.face, seg.script, seg.direction, size26_, true);
        if (run.count > 0 && !(hb_glyph_info_get_glyph_flags(&run.info[0]) & HB_GLYPH_FLAG_UNSAFE_TO_CONCAT)) {
          splicedFrom_[end] = c;
          splicedAdvance_[end] = advanceBefore_[c] + run.advance;
          partial = splicedAdvance_[end] - cut;
          break;
        }
      }
    }
    if (partial < 0) {
      partial = shaper_.Shape(rest.substr(0, k), start - offset_, k, seg.face, seg.script, seg.direction, size26_).advance;
    }
  }
  return penBefore_[j - firstSegment_] + static_cast<float>(partial) / 64.0f;
}

size_t LineFitter::Fit(std::u32string_view paragraph, size_t start) {
  std::u32string_view rest = paragraph.substr(start);
  const size_t n = rest.size();
  if (n <= 1) return n;
  if (size26_ <= 0) return 0.0f > maxWidth_ ? 1 : n;

  bool sameParagraph = paragraph_ == paragraph.data() && paragraphSize_ == paragraph.size() && start >= base_;
  if (!sameParagraph || !eligible_ || !layoutCovers(rest, start - base_)) {
    paragraph_ = paragraph.data();
    paragraphSize_ = paragraph.size();
    base_ = start;
    eligible_ = buildLayout(rest);
  }
  if (!eligible_) return fitByMeasuring(rest);

  offset_ = start - base_;
  firstSegment_ = segmentOf_[offset_];
  penBefore_.clear();
  float pen = 0.0f;
  for (size_t j = firstSegment_; j < segments_.size(); ++j) {
    penBefore_.push_back(pen);
    int64_t advance = segmentAdvance_[j] - (j == firstSegment_ ? advanceBefore_[offset_] : 0);
    pen += static_cast<float>(advance) / 64.0f;
  }

  size_t k = n;
  while (k > 1 && width(rest, k) > maxWidth_) --k;
  return k;
}

}  // namespace calverin::render
