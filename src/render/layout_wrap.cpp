#include "render/layout_wrap.h"

#include <algorithm>

#include "core/utf8.h"
#include "render/layout.h"
#include "render/text_wrap.h"

namespace calverin::render::layout {
namespace {

std::u32string_view Trim(std::u32string_view s) {
  while (!s.empty() && IsWhiteSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsWhiteSpace(s.back())) s.remove_suffix(1);
  return s;
}

class BoundedWrapper {
 public:
  BoundedWrapper(TextRenderer& text, float maxWidth, float size, size_t maxLines)
      : text_(text), maxWidth_(maxWidth), size_(size), maxLines_(maxLines) {}

  Status paragraph(std::u32string_view p) {
    if (p.empty()) return OkStatus();
    if (p.size() <= kExactParagraphChars) {
      std::vector<std::string> got = text_.Wrap(utf8::Encode(p), maxWidth_, size_);
      // Wrap trims its text; a paragraph of white space still is a line of its own.
      if (got.empty()) got.emplace_back();
      return add(got, got.size());
    }
    return windowed(p);
  }

  std::vector<std::string> take() { return std::move(lines_); }

 private:
  Status add(std::vector<std::string>& got, size_t count) {
    if (lines_.size() + count > maxLines_) return Err(TooLongError());
    for (size_t i = 0; i < count; ++i) lines_.push_back(std::move(got[i]));
    return OkStatus();
  }

  Status windowed(std::u32string_view p) {
    size_t pos = 0;
    size_t span = kWrapWindowChars;
    while (pos < p.size()) {
      const size_t end = std::min(p.size(), pos + span);
      const std::u32string_view window = p.substr(pos, end - pos);
      std::vector<std::string> got = text_.Wrap(utf8::Encode(window), maxWidth_, size_);
      if (end == p.size()) {
        if (got.empty()) got.emplace_back();
        return add(got, got.size());
      }
      if (got.size() <= 1) {
        // The whole window fits on one line: look further, up to a point, then cut the
        // line at the window's end.
        if (span < kMaxWrapWindowChars) {
          span *= 2;
          continue;
        }
        if (got.empty()) got.emplace_back();
        RETURN_IF_ERROR(add(got, 1));
        pos = end;
      } else {
        // The last line may have been cut short by the window's end; it is made again at
        // the start of the next window. The kept lines are trimmed copies of the window's
        // characters in order, so each is found after the one before.
        size_t cursor = 0;
        const size_t keep = got.size() - 1;
        for (size_t i = 0; i < keep; ++i) {
          const std::u32string line = utf8::Decode(got[i]);
          const size_t at = window.find(line, cursor);
          if (at == std::u32string_view::npos) {
            cursor = window.size();
            break;
          }
          cursor = at + line.size();
        }
        RETURN_IF_ERROR(add(got, keep));
        pos += std::max<size_t>(cursor, 1);
      }
      span = kWrapWindowChars;
      while (pos < p.size() && p[pos] == U' ') ++pos;
    }
    return OkStatus();
  }

  TextRenderer& text_;
  const float maxWidth_;
  const float size_;
  const size_t maxLines_;
  std::vector<std::string> lines_;
};

}  // namespace

Result<std::vector<std::string>> WrapBounded(TextRenderer& text, std::string_view s, float maxWidth, float size,
                                             size_t maxLines) {
  std::u32string all = utf8::Decode(s);
  std::erase(all, U'\r');
  const std::u32string_view body = Trim(all);
  if (body.empty()) return std::vector<std::string>{};

  // Every paragraph with characters makes at least one line.
  size_t filled = 0;
  size_t longest = 0;
  for (size_t from = 0; from <= body.size();) {
    size_t feed = body.find(U'\n', from);
    if (feed == std::u32string_view::npos) feed = body.size();
    const size_t length = feed - from;
    if (length > 0) ++filled;
    longest = std::max(longest, length);
    from = feed + 1;
  }
  if (filled > maxLines) return Err(TooLongError());

  if (body.size() <= kExactTextChars && longest <= kExactParagraphChars) {
    std::vector<std::string> lines = text.Wrap(s, maxWidth, size);
    if (lines.size() > maxLines) return Err(TooLongError());
    return lines;
  }

  BoundedWrapper wrapper(text, maxWidth, size, maxLines);
  for (size_t from = 0; from <= body.size();) {
    size_t feed = body.find(U'\n', from);
    if (feed == std::u32string_view::npos) feed = body.size();
    RETURN_IF_ERROR(wrapper.paragraph(body.substr(from, feed - from)));
    from = feed + 1;
  }
  return wrapper.take();
}

}  // namespace calverin::render::layout
