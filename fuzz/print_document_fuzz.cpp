// libFuzzer target for the print document decoder and the whole page rendering: any payload
// must give either a page within the page limits (and its printer bytes) or an error, after
// bounded work and memory (libFuzzer's -timeout and -rss_limit_mb watch those).
//
// Pictures come from a stand-in fetcher, never from the network: a URL containing "fail"
// fails as a missing picture would; a URL with "<width>x<height>" in it gets a picture of
// that size when it has at most kMaxPictureDots dots (larger ones are refused as the real
// fetcher refuses oversized pictures); any other URL gets a small picture whose size
// follows from the URL's text.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/context.h"
#include "fuzz_check.h"
#include "render/encoder_support.h"
#include "render/encoder.h"
#include "render/escpos.h"
#include "render/fetch.h"
#include "render/layout.h"

namespace {

using namespace calverin;
using namespace calverin::render;

constexpr uint64_t kMaxPictureDots = uint64_t{1} << 20;

uint64_t Hash(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The first "<digits>x<digits>" in the text, digits capped so they cannot overflow.
std::optional<std::pair<uint64_t, uint64_t>> SizeIn(std::string_view text) {
  auto number = [&](size_t& i, uint64_t& out) {
    const size_t start = i;
    out = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (out < 100'000'000) out = out * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    return i > start;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    size_t j = i;
    uint64_t width = 0, height = 0;
    if (!number(j, width) || j >= text.size() || text[j] != 'x') continue;
    ++j;
    if (number(j, height)) return std::pair{width, height};
  }
  return std::nullopt;
}

class GeneratedPictures final : public ImageFetcher {
 public:
  Result<RgbaImage> Fetch(const Context& ctx, std::string_view url) override {
    RETURN_IF_ERROR(ctx.Check());
    if (url.find("fail") != std::string_view::npos) return Err("image returned HTTP 404");
    const uint64_t h = Hash(url);
    uint64_t width = 1 + h % 64;
    uint64_t height = 1 + (h >> 8) % 64;
    if (const auto size = SizeIn(url)) {
      std::tie(width, height) = *size;
      if (width == 0 || height == 0 || width * height > kMaxPictureDots) return Err("image is too large");
    }
    RgbaImage picture(static_cast<int>(width), static_cast<int>(height));
    // A pattern with every kind of pixel: dark and light, opaque, half and fully transparent.
    for (size_t i = 0; i < picture.pixels.size(); i += 4) {
      const uint8_t v = static_cast<uint8_t>((i / 4) * 37 + (h >> 16));
      picture.pixels[i] = v;
      picture.pixels[i + 1] = static_cast<uint8_t>(v * 3);
      picture.pixels[i + 2] = static_cast<uint8_t>(255 - v);
      picture.pixels[i + 3] = static_cast<uint8_t>((i / 4) % 3 == 0 ? 0 : (i / 4) % 3 == 1 ? 128 : 255);
    }
    return picture;
  }
};

const Encoder* encoder = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The embedded font plus DejaVu Sans: every script path (Latin, CJK, Arabic shaped right to
  // left, missing glyphs) without indexing all the fonts the machine has.
  encoder = new Encoder(calverin::render::testing::FixedFontRenderer(), std::make_unique<GeneratedPictures>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  // Printer width 0: the document's own paper width decides, so the input reaches both.
  auto page = encoder->RenderPage(Context::Background(), payload, 0);
  if (!page) {
    FUZZ_CHECK(!page.error().Message().empty());
    return 0;
  }
  FUZZ_CHECK(page->width == layout::kNarrowPageWidth || page->width == layout::kWidePageWidth);
  FUZZ_CHECK(page->height > 0 && page->height <= layout::kMaxPageHeight);
  FUZZ_CHECK(page->pixels.size() == static_cast<size_t>(page->width) * static_cast<size_t>(page->height));
  const std::string bytes = EncodeRaster(*page);
  // One bit per dot at least, plus the commands around the bands.
  FUZZ_CHECK(bytes.size() > page->pixels.size() / 8);
  return 0;
}
