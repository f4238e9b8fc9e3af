#include "render/text.h"

#include <cmath>

#include "core/utf8.h"
#include "render/font_embedded.h"
#include "render/font_index.h"
#include "render/font_map.h"
#include "render/font_source.h"
#include "render/text_draw.h"
#include "render/text_shaper.h"
#include "render/text_wrap.h"

namespace calverin::render {
namespace {

// Remembered widths; layout asks for the same strings again and again (column fits,
// repeated item names). Cleared when full rather than tracked per entry.
constexpr size_t kMaxMeasured = 8192;
constexpr size_t kMaxMeasuredText = 512;

const std::vector<std::string>& QueryFamilies() {
  static const std::vector<std::string> families = {std::string(kEmbeddedFontFamily), "Segoe UI",
                                                     "Arial", "sans-serif"};
  return families;
}

}  // namespace

TextRenderer::TextRenderer() = default;

TextRenderer::~TextRenderer() = default;

Result<std::unique_ptr<TextRenderer>> TextRenderer::New(const std::filesystem::path& dataRoot) {
  return New(dataRoot, NewSystemFontSource());
}

Result<std::unique_ptr<TextRenderer>> TextRenderer::New(const std::filesystem::path& dataRoot,
                                                        std::unique_ptr<FontSource> installed) {
  std::unique_ptr<TextRenderer> renderer(new TextRenderer());
  ASSIGN_OR_RETURN(renderer->fonts_, FontMap::New());
  RETURN_IF_ERROR(renderer->fonts_->RegisterMemory(EmbeddedFontData(), std::string(kEmbeddedFontLocation),
                                                   std::string(kEmbeddedFontFamily)));
  if (installed != nullptr) {
    // Without the installed fonts the embedded one still covers Latin and Chinese.
    if (auto index = BuildFontIndex(*installed, dataRoot / kFontCacheDirName)) {
      renderer->fonts_->AddIndexed(std::move(index->faces));
    }
  }
  FontSource* source = installed.get();
  renderer->fonts_->SetQuery(QueryFamilies(), [source](std::string_view generic) {
    return source != nullptr ? source->GenericFamilies(generic) : std::vector<std::string>{};
  });
  renderer->shaper_ = std::make_unique<Shaper>(*renderer->fonts_);
  renderer->painter_ = std::make_unique<GlyphPainter>(*renderer->fonts_);
  return renderer;
}

float TextRenderer::walkLocked(std::string_view text, float size, RgbaImage* image, int x, int baseline,
                               bool bold) {
  chars_ = utf8::Decode(text);
  std::erase(chars_, U'\r');
  const int32_t size26 = SizeTo26(size);
  if (image == nullptr) return shaper_->Walk(chars_, size26, nullptr);

  Shaper::RunCallback draw = [&](float pen, const Segment& seg, const ShapedRun& run) {
    int64_t origin = (int64_t{x} + std::lround(pen)) * 64;
    painter_->DrawRun(*image, seg.face, size26, run, origin, baseline);
    if (bold) painter_->DrawRun(*image, seg.face, size26, run, origin + 64, baseline);
  };
  return shaper_->Walk(chars_, size26, &draw);
}

float TextRenderer::Measure(std::string_view text, float size) {
  std::lock_guard lock(mu_);
  if (text.size() > kMaxMeasuredText) return walkLocked(text, size, nullptr, 0, 0, false);
  const int32_t size26 = SizeTo26(size);
  measureKey_.assign(reinterpret_cast<const char*>(&size26), sizeof size26);
  measureKey_.append(text);
  if (auto it = measured_.find(measureKey_); it != measured_.end()) return it->second;
  float width = walkLocked(text, size, nullptr, 0, 0, false);
  if (measured_.size() >= kMaxMeasured) measured_.clear();
  measured_.emplace(measureKey_, width);
  return width;
}

float TextRenderer::Draw(RgbaImage& image, std::string_view text, int x, int baseline, bool bold, float size) {
  std::lock_guard lock(mu_);
  return walkLocked(text, size, &image, x, baseline, bold);
}

std::vector<std::string> TextRenderer::Wrap(std::string_view text, float maxWidth, float size) {
  LineFitter fitter(*shaper_, SizeTo26(size), maxWidth);
  return WrapText(text, [&](std::u32string_view paragraph, size_t start) {
    std::lock_guard lock(mu_);
    return fitter.Fit(paragraph, start);
  });
}

float TextRenderer::measureLocked(std::u32string_view text, int32_t size26) {
  return shaper_->Walk(text, size26, nullptr);
}

size_t TextRenderer::FitPrefix(std::u32string_view text, float maxWidth, float size) {
  std::lock_guard lock(mu_);
  const size_t n = text.size();
  if (n <= 1) return n;
  const int32_t size26 = SizeTo26(size);
  // One shaping gives the width of the whole text and, from the advances of the glyphs of
  // each cluster, an estimate of every prefix's width: exact but for what shaping does at
  // the cut itself (joining forms, kerning across it).
  clusterAdvance_.assign(n + 1, 0);
  Shaper::RunCallback collect = [&](float, const Segment&, const ShapedRun& run) {
    for (unsigned g = 0; g < run.count; ++g) clusterAdvance_[run.info[g].cluster] += run.pos[g].x_advance;
  };
  if (shaper_->Walk(text, size26, &collect) <= maxWidth) return n;
  size_t estimate = 1;
  int64_t sum = 0;
  for (size_t k = 1; k < n; ++k) {
    sum += clusterAdvance_[k - 1];
    if (static_cast<float>(sum) / 64.0f <= maxWidth) estimate = k;
  }
  // The answer lies in [fits, tooLong): the first character always stays, the whole text
  // is too wide. Measuring the estimate and the prefix one longer settles it when the
  // estimate is right; otherwise a binary search on measured prefixes does.
  size_t fits = 1;
  size_t tooLong = n;
  auto probe = [&](size_t k) {
    if (k <= fits || k >= tooLong) return;
    if (measureLocked(text.substr(0, k), size26) <= maxWidth) {
      fits = k;
    } else {
      tooLong = k;
    }
  };
  probe(estimate);
  if (fits == estimate) probe(estimate + 1);
  while (tooLong - fits > 1) probe(fits + (tooLong - fits) / 2);
  return fits;
}

bool TextRenderer::CanDraw(char32_t c) {
  std::lock_guard lock(mu_);
  return fonts_->FaceFor(c) >= 0;
}

std::optional<FaceInfo> TextRenderer::FaceFor(char32_t c) {
  std::lock_guard lock(mu_);
  int face = fonts_->FaceFor(c);
  if (face < 0) return std::nullopt;
  return FaceInfo{fonts_->Location(face), fonts_->Family(face)};
}

}  // namespace calverin::render
