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

// Remembered lines: texts up to kMaxRememberedText bytes, kMaxRememberedGlyphs glyphs in
// all (about 4 MiB). Cleared when full rather than tracked per entry.
constexpr size_t kMaxRememberedText = 512;
constexpr size_t kMaxRememberedGlyphs = 256 * 1024;

// The list is built on the first call and shared afterwards; its order is the order of preference.
const std::vector<std::string>& QueryFamilies() {
  static const std::vector<std::string> families = {std::string(kEmbeddedFontFamily), "Segoe UI",
                                                     "Arial", "sans-serif"};
  return families;
}

}  // namespace

// Constructor and destructor are defined here because the header only forward-declares the classes
// held by unique_ptr, and destroying those needs the complete types.
TextRenderer::TextRenderer() = default;

TextRenderer::~TextRenderer() = default;

Result<std::unique_ptr<TextRenderer>> TextRenderer::New(const std::filesystem::path& dataRoot) {
  return New(dataRoot, NewSystemFontSource());
}

Result<std::unique_ptr<TextRenderer>> TextRenderer::New(const std::filesystem::path& dataRoot,
                                                        std::unique_ptr<FontSource> installed) {
  std::unique_ptr<TextRenderer> renderer(new TextRenderer());
  // No other thread has the renderer yet; the lock only keeps the analysis whole.
  MutexLock lock(renderer->mu_);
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

const TextRenderer::ShapedLine& TextRenderer::lineLocked(std::string_view text, int32_t size26) {
  const bool remember = text.size() <= kMaxRememberedText;
  if (remember) {
    lineKey_.assign(reinterpret_cast<const char*>(&size26), sizeof size26);
    lineKey_.append(text);
    if (auto it = lines_.find(lineKey_); it != lines_.end()) return it->second;
  }
  chars_ = utf8::Decode(text);
  std::erase(chars_, U'\r');
  ShapedLine line;
  Shaper::RunCallback collect = [&](float pen, const Segment& seg, const ShapedRun& run) {
    line.runs.push_back(
        ShapedLine::Run{seg.face, pen, static_cast<uint32_t>(line.glyphs.size()), static_cast<uint32_t>(run.count)});
    for (unsigned i = 0; i < run.count; ++i) {
      line.glyphs.push_back(PlacedGlyph{run.info[i].codepoint, run.pos[i].x_advance, run.pos[i].x_offset,
                                        run.pos[i].y_offset});
      // Glyph 0 of a face is its missing-glyph box: no face had the character.
      if (run.info[i].codepoint == 0) ++line.missing;
    }
  };
  line.width = shaper_->Walk(chars_, size26, &collect);
  if (!remember) {
    scratch_ = std::move(line);
    return scratch_;
  }
  if (linesGlyphs_ + line.glyphs.size() + 1 > kMaxRememberedGlyphs) {
    lines_.clear();
    linesGlyphs_ = 0;
  }
  linesGlyphs_ += line.glyphs.size() + 1;
  return lines_.emplace(lineKey_, std::move(line)).first->second;
}

template <class Image>
float TextRenderer::drawLocked(Image& image, std::string_view text, int x, int baseline, bool bold, float size,
                               size_t* missingGlyphs) {
  const int32_t size26 = SizeTo26(size);
  const ShapedLine& line = lineLocked(text, size26);
  if (missingGlyphs != nullptr) *missingGlyphs += line.missing;
  for (const ShapedLine::Run& run : line.runs) {
    const std::span<const PlacedGlyph> glyphs(line.glyphs.data() + run.first, run.count);
    const int64_t origin = (int64_t{x} + std::lround(run.pen)) * 64;
    painter_->DrawRun(image, run.face, size26, glyphs, origin, baseline);
    if (bold) painter_->DrawRun(image, run.face, size26, glyphs, origin + 64, baseline);
  }
  return line.width;
}

float TextRenderer::Measure(std::string_view text, float size) {
  MutexLock lock(mu_);
  return lineLocked(text, SizeTo26(size)).width;
}

float TextRenderer::Draw(RgbaImage& image, std::string_view text, int x, int baseline, bool bold, float size,
                         size_t* missingGlyphs) {
  MutexLock lock(mu_);
  return drawLocked(image, text, x, baseline, bold, size, missingGlyphs);
}

float TextRenderer::Draw(GrayImage& image, std::string_view text, int x, int baseline, bool bold, float size,
                         size_t* missingGlyphs) {
  MutexLock lock(mu_);
  return drawLocked(image, text, x, baseline, bold, size, missingGlyphs);
}

std::vector<std::string> TextRenderer::Wrap(std::string_view text, float maxWidth, float size) {
  const int32_t size26 = SizeTo26(size);
  // Made under the lock on first use: it measures with the shared shaper.
  std::optional<LineFitter> fitter;
  return WrapText(text, [&](std::u32string_view paragraph, size_t start) {
    MutexLock lock(mu_);
    if (!fitter) fitter.emplace(*shaper_, size26, maxWidth);
    // Most paragraphs are one line that fits, which the width of the whole (often
    // remembered, and needed again to draw it) settles.
    if (start == 0 && paragraph.size() <= kMaxRememberedText &&
        lineLocked(utf8::Encode(paragraph), size26).width <= maxWidth) {
      return paragraph.size();
    }
    return fitter->Fit(paragraph, start);
  });
}

// Without a callback only the total width is used, and nothing is cached.
float TextRenderer::measureLocked(std::u32string_view text, int32_t size26) {
  return shaper_->Walk(text, size26, nullptr);
}

size_t TextRenderer::FitPrefix(std::u32string_view text, float maxWidth, float size) {
  MutexLock lock(mu_);
  const size_t n = text.size();
  if (n <= 1) return n;
  const int32_t size26 = SizeTo26(size);
  // One shaping gives the width of the whole text and, from the advances of the glyphs of
  // each cluster, an estimate of every prefix's width: exact but for what shaping does at
  // the cut itself (joining forms, kerning across it).
  clusterAdvance_.assign(n + 1, 0);
  Shaper::RunCallback collect = [&](float, const Segment&, const ShapedRun& run) REQUIRES(mu_) {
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
  auto probe = [&](size_t k) REQUIRES(mu_) {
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

void TextRenderer::Prepare(std::span<const std::u32string_view> texts, std::span<const float> sizes,
                           std::stop_token stop) {
  struct Glyphs {
    int face;
    std::vector<PlacedGlyph> glyphs;
  };
  std::vector<Glyphs> runs;
  for (float size : sizes) {
    const int32_t size26 = SizeTo26(size);
    for (std::u32string_view text : texts) {
      runs.clear();
      {
        MutexLock lock(mu_);
        Shaper::RunCallback collect = [&](float, const Segment& seg, const ShapedRun& run) {
          Glyphs& r = runs.emplace_back(Glyphs{seg.face, {}});
          for (unsigned i = 0; i < run.count; ++i) r.glyphs.push_back(PlacedGlyph{run.info[i].codepoint, 0, 0, 0});
        };
        shaper_->Walk(text, size26, &collect);
      }
      for (const Glyphs& run : runs) {
        for (const PlacedGlyph& glyph : run.glyphs) {
          if (stop.stop_requested()) return;
          MutexLock lock(mu_);
          painter_->Prepare(run.face, size26, std::span<const PlacedGlyph>(&glyph, 1));
        }
      }
    }
  }
}

bool TextRenderer::CanDraw(char32_t c) {
  MutexLock lock(mu_);
  return fonts_->FaceFor(c) >= 0;
}

std::optional<FaceInfo> TextRenderer::FaceFor(char32_t c) {
  MutexLock lock(mu_);
  int face = fonts_->FaceFor(c);
  if (face < 0) return std::nullopt;
  return FaceInfo{fonts_->Location(face), fonts_->Family(face)};
}

}  // namespace calverin::render
