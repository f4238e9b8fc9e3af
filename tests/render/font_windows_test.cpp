// The Windows font units: the receipt font inside the program's own image, and the fonts
// folder source, which must not take a folder without fonts for "nothing installed".
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "core/winutf.h"
#include "render/font_embedded.h"
#include "render/font_source.h"
#include "support/temp_dir.h"

namespace calverin::render {
namespace {

TEST(WindowsFonts, TheReceiptFontIsReadOnlyDataOfTheProgramImage) {
  const std::span<const uint8_t> font = EmbeddedFontData();
  ASSERT_GT(font.size(), 1u << 20);
  // A TrueType outline font.
  EXPECT_EQ(std::memcmp(font.data(), "\x00\x01\x00\x00", 4), 0);

  const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  const IMAGE_SECTION_HEADER* holder = nullptr;
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    const uint8_t* begin = base + section->VirtualAddress;
    if (font.data() >= begin && font.data() + font.size() <= begin + section->Misc.VirtualSize) holder = section;
  }
  ASSERT_NE(holder, nullptr) << "the font lies outside the program's image";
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
  std::ofstream(fonts / "Receipt.TTF", std::ios::binary)
      .write(reinterpret_cast<const char*>(font.data()), static_cast<std::streamsize>(font.size()));
  std::ofstream(fonts / "desktop.ini") << "[.ShellClassInfo]\n";

  auto listed = NewFolderFontSource({empty, fonts})->ListFiles();
  ASSERT_TRUE(listed) << listed.error().Message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].path, fonts / "Receipt.TTF");
  EXPECT_EQ((*listed)[0].size, font.size());

  const auto missing = dir.path() / "missing";
  auto none = NewFolderFontSource({empty, missing})->ListFiles();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no font files in " + WideToUtf8(empty.native()) + " or " + WideToUtf8(missing.native()));
}

}  // namespace
}  // namespace calverin::render
