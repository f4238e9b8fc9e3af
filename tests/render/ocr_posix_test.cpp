// Every script readable: receipts in Thai, Hindi, Korean, Japanese and Hebrew rendered with
// this machine's fonts exactly as they print (every dot darker than 160), then read back
// with tesseract in the script's language and compared with what the document said.
//
// Skips when tesseract or a language model is missing, unless CALVERIN_OCR_REQUIRED=1 (CI)
// makes that a failure. scripts/setup installs both, and the fonts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/utf8.h"
#include "gray_png.h"
#include "render/encoder.h"
#include "render/text.h"
#include "render/text_wrap.h"
#include "support/temp_dir.h"

namespace calverin::render {
namespace {

namespace fs = std::filesystem;

// Read-backs may differ from the source by this share of its characters (edits over the
// source's length, white space aside): OCR confuses a few look-alike letters even on clean
// print, while a line of boxes or of the wrong glyphs misses nearly all of them.
constexpr double kMaxCharacterErrorRate = 0.10;

std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

// Without white space (OCR puts spaces where it likes in scripts written without them), and
// Thai's sara am as the two marks OCR reads it as (its compatibility decomposition).
std::u32string Comparable(std::string_view text) {
  std::u32string out;
  for (char32_t c : utf8::Decode(text)) {
    if (IsWhiteSpace(c)) continue;
    if (c == U'\u0E33') {
      out += U"\u0E4D\u0E32";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

size_t EditDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// Twice the size, each dot a 2 x 2 square: OCR reads text best a little taller than the
// printer's 8 dots per millimetre make it.
GrayImage Doubled(const GrayImage& page) {
  GrayImage out(page.width * 2, page.height * 2);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) out.at(x, y) = page.at(x / 2, y / 2) < 160 ? 0 : 255;
  }
  return out;
}

TEST(ScriptReadBack, EachScriptReadsBackAsWritten) {
  const bool required = [] {
    const char* v = std::getenv("CALVERIN_OCR_REQUIRED");
    return v != nullptr && std::string(v) == "1";
  }();
  const std::string languages = Output("tesseract --list-langs 2>/dev/null");
  const struct {
    const char* language;  // tesseract's model
    const char* script;
    const char* text;
    char32_t sample;  // a letter of the script, for the record of which font drew it
  } cases[] = {
      {"tha", "Thai", "ผัดไทยกุ้งสด ต้มยำกุ้ง ข้าวเหนียวมะม่วง", U'ผ'},
      {"hin", "Devanagari", "पनीर टिक्का मसाला और दाल मखनी", U'प'},
      {"kor", "Hangul", "김치찌개 불고기 비빔밥 된장찌개", U'김'},
      {"jpn", "Japanese", "天ぷらうどん 味噌ラーメン 焼き鳥", U'ぷ'},
      {"heb", "Hebrew", "שקשוקה חריפה עם לחם טרי", U'ש'},
  };
  for (const auto& c : cases) {
    if (languages.find(fmt::format("\n{}\n", c.language)) == std::string::npos) {
      const std::string why =
          languages.empty() ? "tesseract is not installed"
                            : fmt::format("tesseract has no {} model (tesseract-ocr-{})", c.language, c.language);
      if (required) FAIL() << why;
      GTEST_SKIP() << why;
    }
  }

  calverin::testing::TempDir dir;
  EncoderOptions options;
  options.warmup = WarmupMode::kNone;
  auto encoder = NewEncoder(dir.path(), std::move(options));
  ASSERT_TRUE(encoder) << encoder.error().Message();
  auto fonts = TextRenderer::New(dir.path());
  ASSERT_TRUE(fonts) << fonts.error().Message();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string payload =
        fmt::format(R"({{"document":{{"schema_version":1,"blocks":[{{"type":"text","text":"{}","size":"large"}}]}}}})",
                    c.text);
    auto page = (*encoder)->RenderPage(Context::Background(), payload, 80);
    ASSERT_TRUE(page) << page.error().Message();
    const fs::path png = dir.path() / fmt::format("{}.png", c.language);
    ASSERT_TRUE(receipt::WriteGrayPng(png, Doubled(*page)));
    // One thread: other builds and tests share the machine.
    const std::string read = Output(fmt::format("OMP_THREAD_LIMIT=1 tesseract '{}' stdout -l {} --psm 6 2>/dev/null",
                                             png.string(), c.language));
    const std::u32string expected = Comparable(c.text);
    const std::u32string got = Comparable(read);
    const double rate = static_cast<double>(EditDistance(expected, got)) / static_cast<double>(expected.size());
    const auto face = (*fonts)->FaceFor(c.sample);
    RecordProperty(fmt::format("{}_font", c.language), face ? face->family : "none");
    RecordProperty(fmt::format("{}_error_percent", c.language), fmt::format("{:.1f}", 100 * rate));
    EXPECT_LE(rate, kMaxCharacterErrorRate) << "read back as: " << read;
  }
}

}  // namespace
}  // namespace calverin::render
