#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fribidi.h>

#include "core/utf8.h"
#include "font_fixtures.h"
#include "render/font_embedded.h"
#include "render/font_index.h"
#include "render/font_map.h"
#include "render/font_source.h"
#include "render/text.h"
#include "render/text_shaper.h"
#include "render/text_wrap.h"
#include "support/temp_dir.h"

namespace calverin::render {
namespace {

namespace fs = std::filesystem;
using calverin::testing::TempDir;

const fs::path kDejaVu = "/usr/share/fonts/truetype/dejavu";

// Installed fonts limited to a fixed list, so that tests do not depend on what else the
// machine has.
class ListedFonts final : public FontSource {
 public:
  explicit ListedFonts(std::vector<fs::path> paths) : paths_(std::move(paths)) {}
  Result<std::vector<FontFile>> ListFiles() override {
    std::vector<FontFile> files;
    for (const auto& p : paths_) {
      ASSIGN_OR_RETURN(auto f, StatFontFile(p));
      files.push_back(std::move(f));
    }
    return files;
  }
  std::vector<std::string> GenericFamilies(std::string_view) override { return {"DejaVu Sans"}; }

 private:
  std::vector<fs::path> paths_;
};

std::vector<fs::path> DejaVuFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(kDejaVu)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::unique_ptr<ListedFonts> DejaVuOnly() { return std::make_unique<ListedFonts>(DejaVuFiles()); }

// One renderer on the machine's installed fonts for the whole program: building it is the
// slow part, and sharing it is what production does too.
TextRenderer& Shared() {
  static const TempDir dir;  // removed at exit, after the renderer
  static std::unique_ptr<TextRenderer> renderer = [] {
    auto r = TextRenderer::New(dir.path());
    if (!r) throw std::runtime_error(r.error().Message());
    return std::move(*r);
  }();
  return *renderer;
}

struct Ink {
  int minX = INT32_MAX, maxX = INT32_MIN, minY = INT32_MAX, maxY = INT32_MIN;
  int pixels = 0;
  bool any() const { return pixels > 0; }
  int width() const { return any() ? maxX - minX + 1 : 0; }
};

// Pixels darkened noticeably, within columns [x0, x1).
Ink InkOf(const RgbaImage& img, int x0 = 0, int x1 = INT32_MAX) {
  Ink ink;
  for (int y = 0; y < img.height; ++y) {
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
      if (img.at(x, y)[0] < 128) {
        ink.minX = std::min(ink.minX, x);
        ink.maxX = std::max(ink.maxX, x);
        ink.minY = std::min(ink.minY, y);
        ink.maxY = std::max(ink.maxY, y);
        ++ink.pixels;
      }
    }
  }
  return ink;
}

// The wrapping rules written the plain way: every candidate prefix measured from the
// longest down. The renderer's Wrap must give exactly these lines.
std::vector<std::string> ReferenceWrap(TextRenderer& r, std::string_view text, float maxWidth, float size) {
  auto isSpace = [](char32_t c) { return IsWhiteSpace(c); };
  auto trim = [&](std::u32string s) {
    while (!s.empty() && isSpace(s.front())) s.erase(s.begin());
    while (!s.empty() && isSpace(s.back())) s.pop_back();
    return s;
  };
  std::u32string all = utf8::Decode(text);
  std::erase(all, U'\r');
  all = trim(all);
  std::vector<std::string> lines;
  if (all.empty()) return lines;
  size_t from = 0;
  while (true) {
    size_t feed = all.find(U'\n', from);
    std::u32string rest = all.substr(from, feed == std::u32string::npos ? std::u32string::npos : feed - from);
    while (!rest.empty()) {
      size_t k = rest.size();
      while (k > 1 && r.Measure(utf8::Encode(rest.substr(0, k)), size) > maxWidth) --k;
      size_t take = k;
      if (k < rest.size()) {
        for (size_t p = k - 1; p >= 1; --p) {
          if (rest[p] == U' ') {
            take = p;
            break;
          }
        }
      }
      lines.push_back(utf8::Encode(trim(rest.substr(0, take))));
      rest.erase(0, take);
      while (!rest.empty() && rest.front() == U' ') rest.erase(rest.begin());
    }
    if (feed == std::u32string::npos) break;
    from = feed + 1;
  }
  return lines;
}

TEST(EmbeddedFont, IsTheWholePinnedFile) {
  auto data = EmbeddedFontData();
  ASSERT_EQ(data.size(), 10'559'284u);
  // A TrueType file starts with the sfnt version 1.0.
  EXPECT_EQ(data[0], 0x00);
  EXPECT_EQ(data[1], 0x01);
  EXPECT_EQ(data[2], 0x00);
  EXPECT_EQ(data[3], 0x00);
}

TEST(TextRenderer, WrapFollowsTheLineRules) {
  auto& r = Shared();
  const float size = 24;
  // Room for either word alone but not for both.
  const float word = std::max(r.Measure("Hello", size), r.Measure("world", size));
  const float helloWorld = r.Measure("Hello world", size);
  ASSERT_LT(word + 1, helloWorld);
  const float wide = 1000;

  struct Case {
    std::string name;
    std::string text;
    float width;
    std::vector<std::string> lines;
  } cases[] = {
      {"carriage return and line feed", "A\r\nB", wide, {"A", "B"}},
      {"empty paragraph gives no line", "A\n\nB", wide, {"A", "B"}},
      {"spaces-only paragraph gives an empty line", "A\n   \nB", wide, {"A", "", "B"}},
      {"spaces only", "   ", wide, {}},
      {"empty", "", wide, {}},
      {"white space and carriage returns only", "\r\n \t\r", wide, {}},
      {"break at the last space that fits", "Hello world", word + 1, {"Hello", "world"}},
      {"spaces after the break are dropped", "Hello    world", word + 1, {"Hello", "world"}},
      {"single character wider than the line", "W", 1, {"W"}},
      {"every character its own line when none fits", "WWW", 1, {"W", "W", "W"}},
      {"everything fits", "Hello world", helloWorld, {"Hello world"}},
      {"outer white space trimmed", "  \tHello world \r\n ", wide, {"Hello world"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.Wrap(c.text, c.width, size), c.lines) << c.name;
  }
}

TEST(TextRenderer, WordWiderThanTheLineIsCutAtTheLastCharacterThatFits) {
  auto& r = Shared();
  const float size = 24;
  const std::string word = "Supercalifragilistic";
  const float width = r.Measure("Supercal", size) + 0.5f;
  auto lines = r.Wrap(word, width, size);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Supercal");
  std::string joined;
  for (const auto& line : lines) {
    EXPECT_LE(r.Measure(line, size), width) << line;
    joined += line;
  }
  EXPECT_EQ(joined, word);
}

// The fast fit reads prefix widths from one shaping; it must agree with measuring every
// prefix on Latin (with kerning pairs), Chinese, mixed, long words, runs of spaces,
// leading digits, combining marks, right-to-left text and characters no font has.
TEST(TextRenderer, WrapMatchesMeasuringEveryPrefix) {
  auto& r = Shared();
  const std::vector<std::string> texts = {
      "The quick brown fox jumps over the lazy dog. AVAWAYAT To Ty Vo We Yo r, y. ff fi fl",
      "Kung Pao Chicken with extra peanuts, no scallions; allergy: shellfish!",
      "宫保鸡丁（微辣）加花生，不要葱。过敏：贝类。请尽快出餐，谢谢！",
      "2x 宫保鸡丁 Kung Pao Chicken ¥38.00 — 少辣 less spicy",
      "Pneumonoultramicroscopicsilicovolcanoconiosis and Donaudampfschifffahrtsgesellschaft",
      "a  b   c    d     e      f       g        h",
      "123 456 7890 12:30 #42 (table 7) 100% 3.14",
      "Crème brûlée, jalapeño, naïve café, Ångström, e\u0301te\u0301",
      "Hello مرحبا بكم في مطعمنا and more Latin after it",
      "שלום עולם 123 abc",
      "Ünïcödé \U0010FFFD private \U0010FFFD use",
      "Ελληνικά και Кириллица together with Latin",
      "A",
      "   leading and trailing   ",
  };
  const float sizes[] = {16.0f, 24.0f, 31.5f};
  int compared = 0;
  for (const auto& text : texts) {
    for (float size : sizes) {
      const float full = r.Measure(text, size);
      for (float width = 1; width < full + 40; width += std::max(7.0f, full / 23)) {
        ASSERT_EQ(r.Wrap(text, width, size), ReferenceWrap(r, text, width, size))
            << text << " size " << size << " width " << width;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 300);
}

// Column fitting shapes the text once and measures only a few prefixes, yet keeps what
// dropping the last character until the text fits keeps.
TEST(TextRenderer, FitPrefixKeepsTheLongestPrefixThatFits) {
  auto& r = Shared();
  const std::vector<std::u32string> texts = {
      U"Wonderful chocolate cake with cream AVAWAY To Ty",
      U"宫保鸡丁配米饭和例汤一份（微辣）",
      U"2x 宫保鸡丁 Kung Pao Chicken ¥38.00",
      U"Crème brûlée e\u0301te\u0301 naïve",
      U"شاورما دجاج مع البطاطا 25 ريال",
      U"Hello مرحبا بكم 12.50",
      U"סך הכל 120 ₪ לתשלום",
      U"A",
  };
  for (const auto& text : texts) {
    const float full = r.Measure(utf8::Encode(text), 25);
    for (float width = 0; width < full + 20; width += 3.5f) {
      size_t k = text.size();
      while (k > 1 && r.Measure(utf8::Encode(text.substr(0, k)), 25) > width) --k;
      ASSERT_EQ(r.FitPrefix(text, width, 25), k) << utf8::Encode(text) << " width " << width;
    }
  }
}

// Long paragraphs over many lines: later lines reuse the paragraph's shaping.
TEST(TextRenderer, WrapMatchesMeasuringEveryPrefixOverManyLines) {
  auto& r = Shared();
  const std::vector<std::string> texts = {
      "Please deliver to the side entrance, ring twice and leave the bag with the doorman. "
      "Extra napkins and chopsticks, no plastic cutlery. AVAWAY To Ty, Wolf r. y. kWh.",
      "请送到侧门，按两次门铃，把袋子交给门卫。多放餐巾纸和筷子，不要塑料餐具。Table 12 桌: 宫保鸡丁 "
      "Kung Pao Chicken x2 少辣 less spicy, 麻婆豆腐 Mapo Tofu x1 — allergy 过敏: peanuts 花生.",
  };
  for (const auto& text : texts) {
    for (float width : {150.0f, 233.5f, 384.0f, 576.0f}) {
      ASSERT_EQ(r.Wrap(text, width, 24), ReferenceWrap(r, text, width, 24)) << text << " width " << width;
    }
  }
}

TEST(TextRenderer, WrapMatchesMeasuringEveryPrefixOnRandomText) {
  auto& r = Shared();
  const std::vector<std::string> pieces = {
      "the", "AVA", "Toyota", "waffle", "r.", "y,", "1234", "¥38", "宫保", "鸡丁", "，", "。",
      "  ", " ", "\n", "Wolf", "kWh", "x\u0301", "—", "LTA", "Ty", "ô", "Ø", "ß", "fi"};
  std::mt19937 rng(20240611);
  for (int i = 0; i < 120; ++i) {
    std::string text;
    int count = 3 + static_cast<int>(rng() % 25);
    for (int j = 0; j < count; ++j) {
      text += pieces[rng() % pieces.size()];
      if (rng() % 3 == 0) text += " ";
    }
    const float size = 14.0f + static_cast<float>(rng() % 200) / 10.0f;
    const float width = 5.0f + static_cast<float>(rng() % 300);
    ASSERT_EQ(r.Wrap(text, width, size), ReferenceWrap(r, text, width, size))
        << text << " size " << size << " width " << width;
  }
}

TEST(TextRenderer, ChineseIsDrawnWithTheEmbeddedFontWithoutChineseSystemFonts) {
  TempDir dir;
  // Installed fonts without any Chinese: only the embedded font has these characters.
  auto made = TextRenderer::New(dir.path(), DejaVuOnly());
  ASSERT_TRUE(made) << made.error().Message();
  auto& r = **made;
  for (char32_t c : {U'中', U'鸡', U'A', U'1', U' '}) {
    auto face = r.FaceFor(c);
    ASSERT_TRUE(face.has_value());
    EXPECT_EQ(face->location, "embedded:NotoSansSC");
    EXPECT_EQ(face->family, "Noto Sans SC");
  }
  RgbaImage img(200, 40);
  float width = r.Draw(img, "宫保鸡丁", 0, 30, false, 24);
  EXPECT_FLOAT_EQ(width, r.Measure("宫保鸡丁", 24));
  Ink ink = InkOf(img);
  EXPECT_TRUE(ink.any());
  EXPECT_LE(ink.maxX, static_cast<int>(width) + 1);

  // With no installed fonts at all the embedded one still serves.
  auto bare = TextRenderer::New(dir.path(), nullptr);
  ASSERT_TRUE(bare);
  EXPECT_TRUE((*bare)->CanDraw(U'A'));
  EXPECT_FALSE((*bare)->CanDraw(U'م'));
}

TEST(TextRenderer, FallsBackPerCharacterToInstalledFaces) {
  TempDir dir;
  auto made = TextRenderer::New(dir.path(), DejaVuOnly());
  ASSERT_TRUE(made);
  auto& r = **made;
  // Arabic is not in the embedded font; the generic sans-serif family has it, in its
  // regular upright face rather than a bold or oblique one.
  auto arabic = r.FaceFor(U'م');
  ASSERT_TRUE(arabic.has_value());
  EXPECT_EQ(arabic->location, (kDejaVu / "DejaVuSans.ttf").generic_string());
  // Nothing has a plane-16 private-use character: no face, yet drawing shows a box.
  EXPECT_FALSE(r.CanDraw(U'\U0010FFFD'));
  EXPECT_FALSE(r.FaceFor(U'\U0010FFFD').has_value());
  RgbaImage img(100, 40);
  EXPECT_GT(r.Draw(img, "\U0010FFFD", 10, 30, false, 24), 0.0f);
  EXPECT_TRUE(InkOf(img).any());
}

// Scripts the receipt font lacks go to the font each system ships for them, not to the
// first installed face that happens to have the character: every set below lists a
// decoy first (by path) that has the same characters in a face just as regular.
TEST(TextRenderer, EachScriptGoesToTheFontItsSystemShipsForIt) {
  using R = CodepointRange;
  const R latin{0x20, 0x7E}, thai{0x0E00, 0x0E7F}, lao{0x0E80, 0x0EFF}, devanagari{0x0900, 0x097F},
      bengali{0x0980, 0x09FF}, tamil{0x0B80, 0x0BFF}, hangul{0xAC00, 0xD7A3}, kana{0x3040, 0x30FF},
      extB{0x20000, 0x2A6DF}, hebrew{0x0590, 0x05FF}, arabic{0x0600, 0x06FF}, emoji{0x1F300, 0x1FAFF},
      emoticons{0x1F600, 0x1F64F};
  const struct {
    const char* system;
    std::vector<std::pair<std::string, calverin::testing::TestFontRecipe>> files;  // file name, font
    std::vector<std::pair<char32_t, std::string>> expected;                      // character, family
  } systems[] = {
      {"Windows",
       {{"0-angsa.ttf", {"Angsana New", {thai}}},
        {"0-aparaj.ttf", {"Aparajita", {devanagari}}},
        {"0-batang.ttf", {"Batang", {hangul}}},
        {"0-david.ttf", {"David", {hebrew}}},
        {"0-msmincho.ttf", {"MS Mincho", {kana, extB}}},
        {"0-seguisym.ttf", {"Segoe UI Symbol", {emoji}}},
        {"arial.ttf", {"Arial", {latin, emoticons}}},
        {"leelawui.ttf", {"Leelawadee UI", {thai, lao}}},
        {"malgun.ttf", {"Malgun Gothic", {hangul}}},
        {"nirmala.ttf", {"Nirmala UI", {devanagari, bengali, tamil}}},
        {"seguiemj.ttf", {"Segoe UI Emoji", {emoji}}},
        {"segoeui.ttf", {"Segoe UI", {latin, hebrew, arabic}}},
        {"tahoma.ttf", {"Tahoma", {latin, thai}}},
        {"yugothr.ttf", {"Yu Gothic", {kana, extB}}}},
       {{U'ก', "Leelawadee UI"}, {U'ກ', "Leelawadee UI"}, {U'प', "Nirmala UI"}, {U'ম', "Nirmala UI"},
        {U'ம', "Nirmala UI"}, {U'김', "Malgun Gothic"}, {U'\U00020000', "Yu Gothic"}, {U'ש', "Segoe UI"},
        {U'ش', "Segoe UI"}, {U'😀', "Segoe UI Emoji"}, {U'🍕', "Segoe UI Emoji"}, {U'ぷ', "Noto Sans SC"},
        {U'A', "Noto Sans SC"}}},
      {"Debian",
       {{"0-NotoSerifDevanagari-Regular.ttf", {"Noto Serif Devanagari", {devanagari}}},
        {"0-NotoSerifThai-Regular.ttf", {"Noto Serif Thai", {thai}}},
        {"0-NotoRashiHebrew-Regular.ttf", {"Noto Rashi Hebrew", {hebrew}}},
        {"DejaVuSans.ttf", {"DejaVu Sans", {latin, emoticons}}},
        {"NotoLoopedThai-Regular.ttf", {"Noto Looped Thai", {thai}}},
        {"NotoSansCJK-Regular.ttf", {"Noto Sans CJK KR", {hangul}}},
        {"NotoSansDevanagari-Regular.ttf", {"Noto Sans Devanagari", {devanagari}}},
        {"NotoSansHebrew-Regular.ttf", {"Noto Sans Hebrew", {hebrew}}},
        {"Symbola_hint.ttf", {"Symbola", {emoji}}}},
       {{U'ก', "Noto Looped Thai"}, {U'प', "Noto Sans Devanagari"}, {U'김', "Noto Sans CJK KR"},
        {U'ש', "Noto Sans Hebrew"}, {U'😀', "Symbola"}, {U'🍕', "Symbola"}}},
  };
  for (const auto& system : systems) {
    SCOPED_TRACE(system.system);
    TempDir dir;
    std::vector<fs::path> paths;
    for (const auto& [name, recipe] : system.files) {
      paths.push_back(dir.path() / name);
      std::ofstream(paths.back(), std::ios::binary) << calverin::testing::MakeTestFont(recipe);
    }
    auto made = TextRenderer::New(dir.path() / "data", std::make_unique<ListedFonts>(paths));
    ASSERT_TRUE(made) << made.error().Message();
    for (const auto& [c, family] : system.expected) {
      SCOPED_TRACE(utf8::Encode(std::u32string(1, c)));
      const auto face = (*made)->FaceFor(c);
      ASSERT_TRUE(face.has_value());
      EXPECT_EQ(face->family, family);
    }
    // A line in one of those scripts draws (the square of the fake font).
    RgbaImage img(200, 40);
    (*made)->Draw(img, "กข 김치", 0, 30, false, 24);
    EXPECT_TRUE(InkOf(img).any());
  }
}

TEST(TextRenderer, LatinThenArabicIsPlacedLeftToRightWithTheArabicShapedRightToLeft) {
  auto& r = Shared();
  const float size = 28;
  const std::string latin = "Hello ";
  const std::string arabic = "مرحبا";
  const float latinWidth = r.Measure(latin, size);
  const float total = r.Measure(latin + arabic, size);
  ASSERT_GT(total, latinWidth + 10);

  RgbaImage line(400, 50);
  EXPECT_FLOAT_EQ(r.Draw(line, latin + arabic, 10, 40, false, size), total);
  Ink all = InkOf(line);
  ASSERT_TRUE(all.any());
  const int boundary = 10 + static_cast<int>(std::lround(latinWidth));
  Ink left = InkOf(line, 0, boundary);
  Ink right = InkOf(line, boundary, 400);
  ASSERT_TRUE(left.any());
  ASSERT_TRUE(right.any());

  // The Latin word on the left exactly as drawn alone; the Arabic word after it exactly as
  // drawn alone at that pen position.
  RgbaImage latinAlone(400, 50);
  r.Draw(latinAlone, latin, 10, 40, false, size);
  RgbaImage arabicAlone(400, 50);
  r.Draw(arabicAlone, arabic, boundary, 40, false, size);
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 400; ++x) {
      int combined = std::min(latinAlone.at(x, y)[0], arabicAlone.at(x, y)[0]);
      ASSERT_NEAR(line.at(x, y)[0], combined, 1) << x << "," << y;
    }
  }

  // The Arabic run is shaped right to left: its glyphs come in visual order, the last
  // letter first, with joined forms that shaping the word left to right does not give.
  auto fonts = FontMap::New();
  ASSERT_TRUE(fonts);
  TempDir dir;
  auto index = BuildFontIndex(*DejaVuOnly(), dir.path());
  ASSERT_TRUE(index);
  (*fonts)->AddIndexed(std::move(index->faces));
  (*fonts)->SetQuery({"sans-serif"}, [](std::string_view) { return std::vector<std::string>{"DejaVu Sans"}; });
  Shaper shaper(**fonts);
  std::u32string text = utf8::Decode(latin + arabic);
  std::vector<Segment> segments;
  std::vector<std::vector<uint32_t>> clusters, glyphs;
  std::vector<float> pens;
  Shaper::RunCallback collect = [&](float pen, const Segment& seg, const ShapedRun& run) {
    segments.push_back(seg);
    pens.push_back(pen);
    clusters.emplace_back();
    glyphs.emplace_back();
    for (unsigned i = 0; i < run.count; ++i) {
      clusters.back().push_back(run.info[i].cluster);
      glyphs.back().push_back(run.info[i].codepoint);
    }
  };
  shaper.Walk(text, SizeTo26(size), &collect);
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].direction, HB_DIRECTION_LTR);
  EXPECT_EQ(segments[1].direction, HB_DIRECTION_RTL);
  EXPECT_EQ(pens[0], 0.0f);
  EXPECT_GT(pens[1], 0.0f);
  ASSERT_EQ(clusters[1].size(), 5u);
  EXPECT_TRUE(std::is_sorted(clusters[1].rbegin(), clusters[1].rend()));
  EXPECT_EQ(clusters[1].front(), text.size() - 1);

  auto naive = shaper.Shape(text, segments[1].start, segments[1].end, segments[1].face, HB_SCRIPT_ARABIC,
                            HB_DIRECTION_LTR, SizeTo26(size));
  std::vector<uint32_t> naiveGlyphs;
  for (unsigned i = 0; i < naive.count; ++i) naiveGlyphs.push_back(naive.info[i].codepoint);
  EXPECT_NE(naiveGlyphs, glyphs[1]);
}

// The fonts of the golden pages: the embedded font first, then DejaVu Sans (Arabic, Hebrew).
struct GoldenFontShaper {
  TempDir dir;
  std::unique_ptr<FontMap> fonts;
  std::unique_ptr<Shaper> shaper;

  GoldenFontShaper() {
    auto map = FontMap::New();
    if (!map) throw std::runtime_error(map.error().Message());
    fonts = std::move(*map);
    auto registered = fonts->RegisterMemory(EmbeddedFontData(), std::string(kEmbeddedFontLocation),
                                            std::string(kEmbeddedFontFamily));
    if (!registered) throw std::runtime_error(registered.error().Message());
    ListedFonts dejaVuSans({kDejaVu / "DejaVuSans.ttf"});
    auto index = BuildFontIndex(dejaVuSans, dir.path());
    if (!index) throw std::runtime_error(index.error().Message());
    fonts->AddIndexed(std::move(index->faces));
    fonts->SetQuery({std::string(kEmbeddedFontFamily), "sans-serif"},
                    [](std::string_view) { return std::vector<std::string>{"DejaVu Sans"}; });
    shaper = std::make_unique<Shaper>(*fonts);
  }
};

struct DrawnRun {
  float pen;
  Segment seg;
  std::vector<uint32_t> glyphs;
};

std::vector<DrawnRun> Runs(Shaper& shaper, const std::u32string& text, float size = 26) {
  std::vector<DrawnRun> runs;
  Shaper::RunCallback collect = [&](float pen, const Segment& seg, const ShapedRun& run) {
    DrawnRun r{pen, seg, {}};
    for (unsigned i = 0; i < run.count; ++i) r.glyphs.push_back(run.info[i].codepoint);
    runs.push_back(std::move(r));
  };
  shaper.Walk(text, SizeTo26(size), &collect);
  return runs;
}

// Lines that mix right-to-left letters with digits, punctuation or Latin words are drawn
// run by run in the visual order of the bidirectional algorithm: the characters of the
// runs, read left to right as drawn, are FriBidi's reference visual order of the line.
TEST(TextRenderer, MixedDirectionLinesAreDrawnInFriBidisVisualOrder) {
  GoldenFontShaper golden;
  const std::u32string cases[] = {
      U"السعر 25 ريال",             // Arabic price line
      U"المجموع: 45.50 ريال",       // total with a colon and decimals
      U"شاورما - دجاج",             // hyphen
      U"شاورما (كبير)",             // parentheses
      U"طلب رقم ١٢٣٤ جاهز",         // Arabic-Indic digits
      U"סך הכל 120 ₪",              // Hebrew with a number
      U"Order شاورما دجاج ready",   // Latin with an embedded Arabic phrase
      U"شكرا لزيارتكم",             // pure Arabic
      U"Hello مرحبا",               // Latin then Arabic
      U"Total 12.50",               // no right-to-left text at all
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(utf8::Encode(text));
    const auto runs = Runs(*golden.shaper, text);
    ASSERT_FALSE(runs.empty());

    // Drawn left to right, one after the other.
    float pen = 0;
    for (const auto& r : runs) {
      EXPECT_FLOAT_EQ(r.pen, pen);
      pen += golden.shaper->Shape(text, r.seg.start, r.seg.end, r.seg.face, r.seg.script, r.seg.direction,
                                  SizeTo26(26)).advance / 64.0f;
    }
    // Reordering moves runs, never changes the width.
    EXPECT_FLOAT_EQ(golden.shaper->Walk(text, SizeTo26(26), nullptr), pen);

    // Characters in drawing order: a right-to-left run draws its last character first.
    std::vector<int> drawn;
    for (const auto& r : runs) {
      for (size_t k = 0; k < r.seg.end - r.seg.start; ++k) {
        drawn.push_back(static_cast<int>(r.seg.direction == HB_DIRECTION_RTL ? r.seg.end - 1 - k : r.seg.start + k));
      }
    }
    const auto n = static_cast<FriBidiStrIndex>(text.size());
    std::vector<FriBidiChar> visual(text.size());
    std::vector<FriBidiStrIndex> visualToLogical(text.size());
    FriBidiParType base = FRIBIDI_PAR_ON;
    ASSERT_NE(fribidi_log2vis(reinterpret_cast<const FriBidiChar*>(text.data()), n, &base, visual.data(), nullptr,
                              visualToLogical.data(), nullptr),
              0);
    EXPECT_EQ(drawn, std::vector<int>(visualToLogical.begin(), visualToLogical.end()));
  }
}

// In a right-to-left line an opening bracket is drawn with the closing bracket's shape on
// its right-hand side, and the other way round.
TEST(TextRenderer, BracketsAreMirroredInRightToLeftRuns) {
  GoldenFontShaper golden;
  const std::u32string text = U"شاورما (كبير)";
  const auto runs = Runs(*golden.shaper, text);
  const int face = golden.fonts->FaceFor(U'(');
  auto glyphOf = [&](char32_t c) {
    const std::u32string one(1, c);
    ShapedRun run = golden.shaper->Shape(one, 0, 1, face, HB_SCRIPT_COMMON, HB_DIRECTION_LTR, SizeTo26(26));
    return run.info[0].codepoint;
  };
  std::vector<uint32_t> brackets;  // as drawn, left to right
  for (const auto& r : runs) {
    if (r.seg.end - r.seg.start == 1 && (text[r.seg.start] == U'(' || text[r.seg.start] == U')')) {
      EXPECT_EQ(r.seg.direction, HB_DIRECTION_RTL);
      brackets.push_back(r.glyphs.at(0));
    }
  }
  // The closing bracket stored last is drawn leftmost, as "(".
  EXPECT_EQ(brackets, (std::vector<uint32_t>{glyphOf(U'('), glyphOf(U')')}));
}

TEST(TextRenderer, DirectionForRunes) {
  struct Case {
    std::u32string text;
    hb_direction_t want;
  } cases[] = {
      {U"", HB_DIRECTION_LTR},
      {U"abc", HB_DIRECTION_LTR},
      {U"123 ,.", HB_DIRECTION_LTR},
      {U"مرحبا", HB_DIRECTION_RTL},
      {U"123 שלום abc", HB_DIRECTION_RTL},
      {U"abc שלום", HB_DIRECTION_LTR},
      {U"\u202Eabc", HB_DIRECTION_LTR},       // an override is no letter
      {U"\u202Bمرحبا", HB_DIRECTION_RTL},     // nor is an embedding
      {U"\u2067\u2069 abc", HB_DIRECTION_LTR},  // nor an isolate
      {U"\u2066\u2069 مرحبا", HB_DIRECTION_RTL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DirectionForRunes(c.text), c.want) << utf8::Encode(c.text);
  }
}

TEST(TextRenderer, BoldIsOnePixelWiderInInkAndMeasuresTheSame) {
  auto& r = Shared();
  for (std::string text : {"Total 38.00", "宫保鸡丁", "Hello مرحبا"}) {
    RgbaImage plain(300, 50), bold(300, 50);
    float w1 = r.Draw(plain, text, 5, 40, false, 24);
    float w2 = r.Draw(bold, text, 5, 40, true, 24);
    EXPECT_EQ(w1, w2) << text;
    EXPECT_EQ(w1, r.Measure(text, 24)) << text;
    Ink a = InkOf(plain), b = InkOf(bold);
    EXPECT_EQ(b.minX, a.minX) << text;
    EXPECT_EQ(b.width(), a.width() + 1) << text;
    EXPECT_GT(b.pixels, a.pixels) << text;
  }
}

TEST(TextRenderer, DrawingIsClippedToTheImage) {
  auto& r = Shared();
  // Partly left of, right of, above and below the image, and a size beyond what glyph
  // bitmaps are cached for: only the inside is touched (the sanitizers watch the rest).
  struct Case {
    int x, baseline;
    float size;
  } cases[] = {{-30, 20, 24}, {80, 20, 24}, {10, 5, 24}, {10, 60, 24}, {-200, 900, 1200}, {0, 0, 8192}};
  for (const auto& c : cases) {
    RgbaImage img(100, 40);
    float width = r.Draw(img, "Wg宫", c.x, c.baseline, true, c.size);
    EXPECT_FLOAT_EQ(width, r.Measure("Wg宫", c.size));
  }
  RgbaImage img(100, 40);
  r.Draw(img, "WWWW", -10, 30, false, 24);
  Ink ink = InkOf(img);
  ASSERT_TRUE(ink.any());
  EXPECT_EQ(ink.minX, 0);
}

TEST(TextRenderer, SizesThatAreNotPositiveDrawNothing) {
  auto& r = Shared();
  for (float size : {0.0f, -3.0f, std::nanf(""), 0.01f}) {
    RgbaImage img(50, 50);
    EXPECT_EQ(r.Measure("Hello", size), 0.0f);
    EXPECT_EQ(r.Draw(img, "Hello", 5, 30, false, size), 0.0f);
    EXPECT_FALSE(InkOf(img).any());
  }
  EXPECT_EQ(r.Measure("", 24), 0.0f);
  EXPECT_EQ(r.Measure("\r\r", 24), 0.0f);
  EXPECT_EQ(r.Measure("A\rB", 24), r.Measure("AB", 24));
}

TEST(TextRenderer, PenAdvancesInWholeSixtyFourthsOfTheTruncatedSize) {
  auto& r = Shared();
  // 24.99 px is 1599/64 px once truncated to 26.6: the same as 1599/64 exactly.
  EXPECT_EQ(r.Measure("Hello 宫保", 24.99f), r.Measure("Hello 宫保", 1599.0f / 64.0f));
  float w = r.Measure("Hello", 24);
  EXPECT_EQ(w * 64.0f, std::floor(w * 64.0f));
}

TEST(FontIndex, IsCachedAndRebuiltWhenMissingStaleOrDamaged) {
  TempDir dir;
  const fs::path cacheDir = dir.path() / "font-cache";
  const fs::path cacheFile = cacheDir / kFontIndexFileName;
  ListedFonts source(DejaVuFiles());
  const size_t fileCount = DejaVuFiles().size();

  auto first = BuildFontIndex(source, cacheDir);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE(first->report.cacheRead);
  EXPECT_EQ(first->report.filesScanned, fileCount);
  EXPECT_TRUE(first->report.cacheWritten);
  ASSERT_TRUE(fs::exists(cacheFile));
  std::ifstream in(cacheFile, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  in.close();
  auto summary = [](const FontIndex& index) {
    std::vector<std::string> out;
    for (const auto& f : index.faces) {
      out.push_back(fmt::format("{}#{} {} w{} s{} i{} r{}", f.path, f.index, f.families.front(), f.weight,
                                f.width, f.italic, f.coverage.size()));
    }
    return out;
  };
  const auto want = summary(*first);
  ASSERT_FALSE(want.empty());

  auto second = BuildFontIndex(source, cacheDir);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->report.cacheRead);
  EXPECT_EQ(second->report.filesScanned, 0u);
  EXPECT_FALSE(second->report.cacheWritten);
  EXPECT_EQ(summary(*second), want);

  struct Damage {
    std::string name;
    std::function<void()> apply;
  } damages[] = {
      {"deleted directory", [&] { fs::remove_all(cacheDir); }},
      {"empty file", [&] { std::ofstream(cacheFile, std::ios::binary | std::ios::trunc); }},
      {"garbage", [&] { std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << "not an index at all"; }},
      {"truncated", [&] { std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << good.substr(0, good.size() / 2); }},
      {"one byte changed",
       [&] {
         std::string bad = good;
         bad[bad.size() / 3] ^= 0x20;
         std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << bad;
       }},
  };
  for (const auto& d : damages) {
    d.apply();
    auto rebuilt = BuildFontIndex(source, cacheDir);
    ASSERT_TRUE(rebuilt) << d.name;
    EXPECT_FALSE(rebuilt->report.cacheRead) << d.name;
    EXPECT_EQ(rebuilt->report.filesScanned, fileCount) << d.name;
    EXPECT_TRUE(rebuilt->report.cacheWritten) << d.name;
    EXPECT_EQ(summary(*rebuilt), want) << d.name;
    std::ifstream again(cacheFile, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), good) << d.name;
  }
  // No temporary files are left behind.
  for (const auto& entry : fs::directory_iterator(cacheDir)) {
    EXPECT_EQ(entry.path().filename(), kFontIndexFileName);
  }

  // A font that changed is scanned again, alone; one that went away leaves the index.
  TempDir fonts;
  fs::copy_file(kDejaVu / "DejaVuSans.ttf", fonts.path() / "a.ttf");
  fs::copy_file(kDejaVu / "DejaVuSerif.ttf", fonts.path() / "b.ttf");
  ListedFonts two({fonts.path() / "a.ttf", fonts.path() / "b.ttf"});
  ASSERT_EQ(BuildFontIndex(two, cacheDir)->report.filesScanned, 2u);
  fs::last_write_time(fonts.path() / "b.ttf", fs::last_write_time(fonts.path() / "b.ttf") - std::chrono::hours(1));
  auto changed = BuildFontIndex(two, cacheDir);
  EXPECT_EQ(changed->report.filesScanned, 1u);
  EXPECT_TRUE(changed->report.cacheWritten);
  ListedFonts one({fonts.path() / "a.ttf"});
  auto shrunk = BuildFontIndex(one, cacheDir);
  EXPECT_EQ(shrunk->report.filesScanned, 0u);
  EXPECT_TRUE(shrunk->report.cacheWritten);
  EXPECT_EQ(shrunk->faces.size(), 1u);
}

TEST(FontIndex, DecodingSurvivesMalformedContentWithAValidChecksum) {
  ListedFonts source({kDejaVu / "DejaVuSans.ttf", kDejaVu / "DejaVuSansMono.ttf"});
  TempDir dir;
  ASSERT_TRUE(BuildFontIndex(source, dir.path()));
  std::ifstream in(dir.path() / kFontIndexFileName, std::ios::binary);
  const std::string good((std::istreambuf_iterator<char>(in)), {});
  ASSERT_TRUE(DecodeFontIndex(good).has_value());
  // Mutate the body and fix up the checksum, so the parser itself meets the damage.
  auto withChecksum = [](std::string body) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : body) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
    for (int i = 0; i < 8; ++i) body.push_back(static_cast<char>((hash >> (8 * i)) & 0xFF));
    return body;
  };
  std::mt19937 rng(7);
  const std::string body = good.substr(0, good.size() - 8);
  for (int i = 0; i < 3000; ++i) {
    std::string bad = body;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) bad[8 + rng() % (bad.size() - 8)] = static_cast<char>(rng());
    if (rng() % 4 == 0) bad.resize(8 + rng() % (bad.size() - 8));
    auto decoded = DecodeFontIndex(withChecksum(bad));
    if (decoded) {
      for (const auto& f : *decoded) {
        for (const auto& face : f.faces) {
          EXPECT_TRUE(std::is_sorted(face.coverage.begin(), face.coverage.end(),
                                     [](auto a, auto b) { return a.last < b.first; }));
        }
      }
    }
  }
}

TEST(TextRenderer, DeletingTheFontCacheOnlyCostsARebuild) {
  TempDir dir;
  const fs::path cacheFile = dir.path() / "font-cache" / kFontIndexFileName;
  const std::u32string probe = U"A中مשΩЖ€\U0001F600\U0010FFFD";
  auto answers = [&](TextRenderer& r) {
    std::vector<std::string> out;
    for (char32_t c : probe) {
      auto face = r.FaceFor(c);
      out.push_back(face ? face->location : "-");
    }
    out.push_back(fmt::format("{}", r.Measure("Hello مرحبا 宫保", 24)));
    return out;
  };
  std::vector<std::string> want;
  // Without installed fonts there is no index to cache (Wine's fonts folder is empty).
  if (auto installed = NewSystemFontSource()->ListFiles(); !installed) GTEST_SKIP() << installed.error().Message();
  {
    auto r = TextRenderer::New(dir.path());
    ASSERT_TRUE(r);
    ASSERT_TRUE(fs::exists(cacheFile));
    want = answers(**r);
  }
  fs::remove_all(dir.path() / "font-cache");
  {
    auto r = TextRenderer::New(dir.path());
    ASSERT_TRUE(r);
    EXPECT_TRUE(fs::exists(cacheFile));
    EXPECT_EQ(answers(**r), want);
  }
  std::ofstream(cacheFile, std::ios::binary | std::ios::trunc) << "damaged";
  {
    auto r = TextRenderer::New(dir.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(answers(**r), want);
    EXPECT_GT(fs::file_size(cacheFile), 100u);
  }
  // A data root where the cache cannot be written at all still gives a working renderer.
  TempDir other;
  std::ofstream(other.path() / "font-cache") << "a file where the directory belongs";
  auto r = TextRenderer::New(other.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(answers(**r), want);
}

TEST(TextRenderer, ConcurrentMeasureDrawAndWrapGiveTheSameResults) {
  auto& r = Shared();
  const std::vector<std::string> texts = {"Hello world", "宫保鸡丁 ¥38.00", "Hello مرحبا", "Table 7 — 2 guests",
                                          "The quick brown fox jumps over the lazy dog"};
  struct Expected {
    float width;
    std::vector<uint8_t> pixels;
    std::vector<std::string> lines;
  };
  std::vector<Expected> expected;
  for (const auto& t : texts) {
    RgbaImage img(300, 40);
    float w = r.Draw(img, t, 3, 30, t.size() % 2 == 0, 22);
    expected.push_back({w, img.pixels, r.Wrap(t, 90, 22)});
  }
  std::atomic<int> mismatches{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 25; ++i) {
          size_t k = static_cast<size_t>(t + i) % texts.size();
          RgbaImage img(300, 40);
          float w = r.Draw(img, texts[k], 3, 30, texts[k].size() % 2 == 0, 22);
          if (w != expected[k].width || img.pixels != expected[k].pixels) ++mismatches;
          if (r.Measure(texts[k], 22) != expected[k].width) ++mismatches;
          if (r.Wrap(texts[k], 90, 22) != expected[k].lines) ++mismatches;
          // Other sizes in between, so caches keyed by size are exercised too.
          r.Measure(texts[k], 10.0f + static_cast<float>(i));
        }
      });
    }
  }
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace calverin::render
