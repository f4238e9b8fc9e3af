// The Windows font units: the receipt font inside the program's own image, and the fonts
// folder source, which must not take a folder without fonts for "nothing installed".
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/winutf.h"
#include "font_fixtures.h"
#include "render/font_embedded.h"
#include "render/font_source.h"
#include "render/text.h"
#include "support/temp_dir.h"

namespace calverin::render {
namespace {

TEST(WindowsFonts, TheReceiptFontIsReadOnlyDataOfTheProgramImage) {
  const std::span<const uint8_t> font = EmbeddedFontData();
  ASSERT_GT(font.size(), 1u << 20);
  // A TrueType outline font.
  EXPECT_EQ(std::memcmp(font.data(), "\x00\x01\x00\x00", 4), 0);

  // The module handle of the running program is the address its image is loaded at, so its headers
  // can be read from memory: the DOS header holds the offset of the NT headers, and the section
  // table follows those.
  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  const IMAGE_SECTION_HEADER* holder = nullptr;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const uint8_t* begin = base + section->VirtualAddress;
    // Both ends are checked against the same section, so a font that straddles two sections finds
    // no holder.
    if (font.data() >= begin && font.data() + font.size() <= begin + section->Misc.VirtualSize) holder = section;
  }
  ASSERT_NE(holder, nullptr) << "the font lies outside the program's image";
  // A section name has no terminating zero when it uses all 8 bytes, so the length is bounded by
  // hand.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(holder->Name), strnlen(reinterpret_cast<const char*>(holder->Name), 8)),
            ".rdata");
  EXPECT_EQ(holder->Characteristics & IMAGE_SCN_MEM_WRITE, 0u);
}

TEST(WindowsFonts, TheFolderSourceListsFontFilesAndRefusesAnEmptyFolder) {
  calverin::testing::TempDir dir;
  const auto empty = dir.path() / "empty";
  const auto fonts = dir.path() / "fonts";
  std::filesystem::create_directories(empty);
  std::filesystem::create_directories(fonts);
  const std::span<const uint8_t> font = EmbeddedFontData();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // the folder is listed. The upper-case extension must not keep it off the list.
  std::ofstream(fonts / "Receipt.TTF", std::ios::binary)
      .write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
  std::ofstream(fonts / "desktop.ini") << "[.ShellClassInfo]\n";

  // The empty folder comes first and must not spoil the list: one folder with a font is enough.
  auto listed = NewFolderFontSource({empty, fonts})->ListFiles();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, fonts / "Receipt.TTF");
  EXPECT_EQ((*listed)[0].size, font.size());

  // Never created: a missing folder and an empty one end in the same error, which names both in
  // the order given.
  const auto missing = dir.path() / "missing";
  auto none = NewFolderFontSource({empty, missing})->ListFiles();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no font files in " + WideToUtf8(empty.native()) + " or " + WideToUtf8(missing.native()));
}

// The fonts folder as Windows fills it: each script is drawn by the font Windows ships for
// it, found by its family name, even where another font's file comes first.
TEST(WindowsFonts, TheFontsFolderGivesEachScriptItsWindowsFont) {
  calverin::testing::TempDir dir;
  const auto fonts = dir.path() / "Fonts";
  std::filesystem::create_directories(fonts);
  const struct {
    const wchar_t* file;
    calverin::testing::TestFontRecipe font;
  } files[] = {
      {L"angsa.ttf", {"Angsana New", {{0x0E00, 0x0E7F}}}},
      {L"LeelawUI.ttf", {"Leelawadee UI", {{0x0E00, 0x0EFF}}}},
      {L"aparaj.ttf", {"Aparajita", {{0x0900, 0x097F}}}},
      {L"Nirmala.ttf", {"Nirmala UI", {{0x0900, 0x0DFF}}}},
      {L"batang.ttf", {"Batang", {{0xAC00, 0xD7A3}}}},
      {L"malgun.ttf", {"Malgun Gothic", {{0xAC00, 0xD7A3}}}},
      {L"seguisym.ttf", {"Segoe UI Symbol", {{0x1F300, 0x1FAFF}}}},
      {L"seguiemj.ttf", {"Segoe UI Emoji", {{0x1F300, 0x1FAFF}}}},
  };
  // Binary mode matters on Windows, where text mode would write a 0x0A byte of the font as two
  // bytes and shift what follows.
  for (const auto& f : files) {
    std::ofstream(fonts / f.file, std::ios::binary) << calverin::testing::MakeTestFont(f.font);
  }
  auto renderer = TextRenderer::New(dir.path() / "data", NewFolderFontSource({fonts}));
  ASSERT_TRUE(renderer) << renderer.error().Message();
  // Four of the five characters are covered by two files. U+0E01 lies in both Angsana New and
  // Leelawadee UI, and angsa.ttf is written first, yet Leelawadee UI must win. U+0BAE is past the
  // end of Aparajita's range (U+097F), so only Nirmala UI covers it.
  const std::pair<char32_t, const char*> expected[] = {
      {U'ก', "Leelawadee UI"}, {U'प', "Nirmala UI"}, {U'ம', "Nirmala UI"},
      {U'김', "Malgun Gothic"}, {U'🍕', "Segoe UI Emoji"}};
  for (const auto& [c, family] : expected) {
    const auto face = (*renderer)->FaceFor(c);
    ASSERT_TRUE(face.has_value()) << family;
    EXPECT_EQ(face->family, family);
  }
}

}  // namespace
}  // namespace calverin::render
