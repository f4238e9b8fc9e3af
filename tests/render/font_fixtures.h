// Fonts made at run time: a TrueType file with a chosen family name and coverage, standing
// in for fonts this machine does not have (the fonts Windows ships, for one). Every covered
// character is the same filled square.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/font_index.h"

namespace calverin::testing {

struct TestFontRecipe {
  std::string family;
  std::vector<render::CodepointRange> coverage;
  uint16_t weight = 400;
};

// The bytes of a TrueType font: the square for every covered character, an empty
// missing-glyph box, names (family and "Regular"), metrics, OS/2 weight.
std::string MakeTestFont(const TestFontRecipe& recipe);

}  // namespace calverin::testing
