// Which installed families draw a script that the receipt's own families do not cover.
//
// Without a preference the first installed face that has a character would draw it, in the
// order the fonts happen to be listed: a Thai word could come out in a decorative face, or
// each character of a line in another font. Each script has its families here, best first:
// the font Windows ships for it (Leelawadee UI, Nirmala UI, Malgun Gothic, Yu Gothic, ...)
// and its Noto counterpart, which Linux installs (Debian's fonts-noto-core and
// fonts-noto-cjk). The first of them that is installed and has the character draws it.
// Emoji have families of their own (Segoe UI Emoji; Symbola on Linux), tried even before
// the receipt's families so that all the pictographs of a line look alike.
//
// Thread-safety: constant data.
#pragma once

#include <span>
#include <string_view>

namespace calverin::render {

struct FallbackFamilies {
  int key = -1;  // the table entry, -1 for none; the same key gives the same families
  bool beforeQuery = false;  // tried before the query's families (pictographs)
  std::span<const std::string_view> families;
};

// The preferred families for `c`, by its Unicode script; none for scripts the query's
// families are expected to cover (Latin, Greek, Cyrillic, Chinese) and for characters
// common to all scripts (digits, punctuation).
FallbackFamilies FallbackFor(char32_t c);

}  // namespace calverin::render
