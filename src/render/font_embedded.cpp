#include "render/font_embedded.h"

// Defined by the platform's assembler block next to this file (font_embedded_<platform>.cpp).
extern "C" const uint8_t calverin_embedded_font_begin[];
extern "C" const uint8_t calverin_embedded_font_end[];

namespace calverin::render {

std::span<const uint8_t> EmbeddedFontData() {
  return {calverin_embedded_font_begin,
          static_cast<size_t>(calverin_embedded_font_end - calverin_embedded_font_begin)};
}

}  // namespace calverin::render
