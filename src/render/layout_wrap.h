// Wrapping block texts with bounded work.
//
// The renderer's Wrap fits each line by measuring candidate prefixes of everything that
// remains of its paragraph, from the longest down: its cost grows with the square of a
// paragraph's length (and worse for scripts that are measured prefix by prefix), which is
// fine for receipt lines and ruinous for a hostile text of megabytes. So:
//   - a text of up to kExactTextChars characters whose paragraphs have at most
//     kExactParagraphChars goes to Wrap unchanged (every real receipt text);
//   - a larger text is wrapped paragraph by paragraph, and a longer paragraph through
//     windows of kWrapWindowChars characters (doubled, up to kMaxWrapWindowChars, while a
//     whole window fits on one line), of which all lines but the last are kept and the
//     next window starts where the kept lines end. The lines are those of Wrap except
//     where white space other than plain spaces begins a paragraph or a line, or where
//     kMaxWrapWindowChars characters would fit on one line (they are cut there);
//   - no more than maxLines lines are made: beyond that it fails with the layout's "too
//     long" error, after work proportional to maxLines.
//
// Thread-safety: as the text renderer's Wrap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "render/text.h"

namespace calverin::render::layout {

inline constexpr size_t kExactTextChars = 4096;
inline constexpr size_t kExactParagraphChars = 512;
inline constexpr size_t kWrapWindowChars = 128;
inline constexpr size_t kMaxWrapWindowChars = 2048;

Result<std::vector<std::string>> WrapBounded(TextRenderer& text, std::string_view s, float maxWidth, float size,
                                             size_t maxLines);

}  // namespace calverin::render::layout
