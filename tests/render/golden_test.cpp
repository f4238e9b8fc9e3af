// Rendered pages compared with golden PNGs that a person has looked at (tests/render/golden).
// Fonts are fixed (the embedded font plus DejaVu Sans), pictures come from a generated
// source, so the pages depend only on the code and the font and shaping libraries.
//
// After an intended change, scripts/update-goldens writes the pages anew
// (CALVERIN_UPDATE_GOLDENS=1); look at every changed PNG before committing it. On a
// mismatch the rendered page is written to the temporary directory and named in the
// failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <calverin/build_settings.h>

#include "encoder_support.h"
#include "gray_png.h"

namespace calverin::render {
namespace {

using namespace testing;

const fs::path kGoldenDir = CALVERIN_GOLDEN_DIR;

bool Updating() {
  const char* v = std::getenv("CALVERIN_UPDATE_GOLDENS");
  return v != nullptr && std::string_view(v) == "1";
}

Encoder& GoldenEncoder() {
  static std::unique_ptr<Encoder> encoder = [] {
    auto pictures = std::make_unique<PictureServer>();
    pictures->Serve("https://images.example/wide.png", TestPicture(1000, 500));
    pictures->Serve("https://images.example/small.png", TestPicture(120, 60));
    EncoderOptions options;
    options.text = FixedFontRenderer();
    options.fetcher = std::move(pictures);
    auto made = NewEncoder("/nonexistent", std::move(options));
    if (!made) throw std::runtime_error(made.error().Message());
    return std::move(*made);
  }();
  return *encoder;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Compare(const std::string& name, const GrayImage& page) {
  const fs::path golden = kGoldenDir / (name + ".png");
  if (Updating()) {
    auto written = receipt::WriteGrayPng(golden, page);
    ASSERT_TRUE(written) << written.error().Message();
    return;
  }
  auto expected = receipt::ReadGrayPng(golden);
  ASSERT_TRUE(expected) << expected.error().Message() << " (run scripts/update-goldens)";
  size_t differing = 0;
  if (expected->width == page.width && expected->height == page.height) {
    for (size_t i = 0; i < page.pixels.size(); ++i) differing += page.pixels[i] != expected->pixels[i];
    if (differing == 0) return;
  }
  const fs::path actual = fs::temp_directory_path() / ("calverin-golden-" + name + ".png");
  (void)receipt::WriteGrayPng(actual, page);
  ADD_FAILURE() << name << ": rendered " << page.width << "x" << page.height << ", golden " << expected->width << "x"
                << expected->height << ", " << differing << " pixels differ; rendered page written to "
                << actual.string();
}

TEST(Golden, Documents) {
  struct Case {
    std::string name;
    int64_t printerMM;
  } cases[] = {
      {"latin-receipt", 80}, {"chinese-receipt", 80}, {"latin-arabic", 58}, {"column-fitting", 58},
      {"separators", 80},    {"qr", 58},              {"image-scaling", 0},   {"rtl-lines", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = ReadFile(kGoldenDir / (c.name + ".json"));
    ASSERT_FALSE(document.empty());
    auto page = GoldenEncoder().RenderPage(Context::Background(), document, c.printerMM);
    ASSERT_TRUE(page) << page.error().Message();
    Compare(c.name, *page);
  }
}

TEST(Golden, TestPages) {
  if (build::kWebsiteURL != "https://www.calverin.com") {
    GTEST_SKIP() << "the golden test pages carry the default website address";
  }
  for (int64_t mm : {58, 80}) {
    auto page = GoldenEncoder().RenderTestPage("Front counter", mm);
    ASSERT_TRUE(page) << page.error().Message();
    Compare("test-page-" + std::to_string(mm), *page);
  }
}

}  // namespace
}  // namespace calverin::render
