/*
 * Checks that the text helpers change or fold ASCII only and that utf8::Cut shortens text to a
 * byte limit without splitting a character.
 */
#include <gtest/gtest.h>

#include "core/strings.h"
#include "core/utf8.h"

namespace calverin {
namespace {

TEST(Strings, TrimAndCompareOnlyASCII) {
  EXPECT_EQ(strings::TrimSpace(" \t\v\f\r\nHost Name \n"), "Host Name");
  EXPECT_EQ(strings::TrimSpace(" \xC2\xA0x"), "\xC2\xA0x");  // no-break space is not ASCII space
  EXPECT_EQ(strings::ToLower("Content-LENGTH \xC3\x84"), "content-length \xC3\x84");
  EXPECT_TRUE(strings::EqualFold("Location", "LOCATION"));
  EXPECT_FALSE(strings::EqualFold("Location", "Locations"));
  // These are the UTF-8 bytes of a capital and a small a-umlaut: the same letter, but outside
  // ASCII, so they count as different.
  EXPECT_FALSE(strings::EqualFold("\xC3\x84", "\xC3\xA4"));
  EXPECT_TRUE(strings::HasPrefixFold("HTTPS://x", "https:"));
  EXPECT_FALSE(strings::HasPrefixFold("http", "https"));
}

TEST(Utf8, CutNeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    std::string text;
    size_t limit;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"ab" + euro, 3, "ab"},
      {"ab" + euro, 4, "ab"},
      {"ab" + euro, 5, "ab" + euro},
      {euro + euro, 4, euro},
      {"\xF0\x9F\x96\xA8", 3, ""},          // a four-byte character
      {"a\x80\x80\x80\x80\x80z", 4, "a\x80\x80\x80"},  // stray continuation bytes are cut where the limit says
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    // With "ab" and the euro sign, a limit of 4 would keep two of the sign's three bytes, so the
    // cut falls back to 2.
    EXPECT_EQ(utf8::Cut(c.text, c.limit), c.want) << c.text << " at " << c.limit;
  }
}

}  // namespace
}  // namespace calverin
