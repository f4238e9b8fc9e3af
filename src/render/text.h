// The text renderer: measures, wraps and draws single lines of receipt text in any script
// the available fonts cover, right-to-left ones included. Sizes are pixels of the page
// image (printer dots).
//
// Fonts: the embedded Noto Sans SC Regular (location "embedded:NotoSansSC", family
// "Noto Sans SC") and the installed fonts. Each character is drawn by the first face that
// has it among the families "Noto Sans SC", "Segoe UI", "Arial" and "sans-serif" (regular,
// upright), then among the installed families its script prefers (font_fallback.h;
// pictographs try the emoji families first), then any other installed face. A character
// that no face has is drawn with the embedded font's missing-glyph box, so it is visible on
// paper rather than silently dropped, and Draw counts it.
//
// Thread-safety: every method may be called from any thread. Measure, Draw, CanDraw and
// FaceFor each hold the renderer's mutex for their whole run; Wrap holds it per line. No
// other lock is taken under it. The only I/O under it is the first use of an installed
// face, which opens that local font file once.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "render/image.h"

namespace calverin::render {

class FontSource;
class FontMap;
class Shaper;
class GlyphPainter;
struct PlacedGlyph;

inline constexpr std::string_view kEmbeddedFontLocation = "embedded:NotoSansSC";
inline constexpr std::string_view kEmbeddedFontFamily = "Noto Sans SC";
inline constexpr std::string_view kFontCacheDirName = "font-cache";

// Which face draws a character.
struct FaceInfo {
  std::string location;  // "embedded:NotoSansSC" or the font file's path
  std::string family;
};

class TextRenderer {
 public:
  // The embedded font plus the installed fonts, indexed once and cached under
  // <dataRoot>/font-cache. Fails only when the embedded font cannot be loaded; trouble with
  // the installed fonts or the cache leaves the embedded font to serve alone.
  static Result<std::unique_ptr<TextRenderer>> New(const std::filesystem::path& dataRoot);
  // The same with another source of installed fonts (null: none).
  static Result<std::unique_ptr<TextRenderer>> New(const std::filesystem::path& dataRoot,
                                                   std::unique_ptr<FontSource> installed);
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Width of the text in pixels at `size` pixels.
  float Measure(std::string_view text, float size);
  // Draws the text in black, antialiased, with the pen starting at x on the baseline row;
  // bold draws it a second time one pixel to the right. Clipped to the image. Returns the
  // width, the same as Measure. A grey image gets what a white colour image would get, in
  // grey. `missingGlyphs`, when given, grows by the characters drawn as the missing-glyph
  // box.
  float Draw(RgbaImage& image, std::string_view text, int x, int baseline, bool bold, float size,
             size_t* missingGlyphs = nullptr);
  float Draw(GrayImage& image, std::string_view text, int x, int baseline, bool bold, float size,
             size_t* missingGlyphs = nullptr);
  // The lines to print within maxWidth pixels, possibly none.
  std::vector<std::string> Wrap(std::string_view text, float maxWidth, float size);
  // How many leading characters of `text` to keep so that they measure at most maxWidth,
  // at least one: the longest such prefix whenever a longer prefix is never narrower.
  // The text is shaped once, which places the cut; a few prefixes next to it are then
  // measured to settle it, so the cost does not grow with the number of characters cut.
  size_t FitPrefix(std::u32string_view text, float maxWidth, float size);

  // Makes the first drawing of each text at each of `sizes` as quick as later ones: loads
  // the faces and their shaping tables, sets the sizes up and rasterises the glyphs at
  // every position they can take. Meant for start-up, with the characters and sizes
  // receipts use most. Takes the mutex glyph by glyph, so that drawing on other threads
  // goes on meanwhile; returns early once `stop` is requested.
  void Prepare(std::span<const std::u32string_view> texts, std::span<const float> sizes, std::stop_token stop = {});

  // Whether some face has a glyph for `c`.
  bool CanDraw(char32_t c);
  // The face that draws `c`, if any has it.
  std::optional<FaceInfo> FaceFor(char32_t c);

 private:
  // A line shaped: its runs in visual order, each with its face, where its pen starts
  // and its glyphs.
  struct ShapedLine {
    struct Run {
      int face;
      float pen;
      uint32_t first;
      uint32_t count;
    };
    float width = 0;
    std::vector<Run> runs;
    std::vector<PlacedGlyph> glyphs;
    size_t missing = 0;  // glyphs that are the missing-glyph box
  };

  TextRenderer();
  // The line shaped, remembered when the text is short (valid until the next call).
  const ShapedLine& lineLocked(std::string_view text, int32_t size26) REQUIRES(mu_);
  template <class Image>
  float drawLocked(Image& image, std::string_view text, int x, int baseline, bool bold, float size,
                   size_t* missingGlyphs) REQUIRES(mu_);
  float measureLocked(std::u32string_view text, int32_t size26) REQUIRES(mu_);

  Mutex mu_;
  // Set once by New; the faces, the shaper's and the painter's caches behind them change
  // with every use.
  std::unique_ptr<FontMap> fonts_ PT_GUARDED_BY(mu_);
  std::unique_ptr<Shaper> shaper_ PT_GUARDED_BY(mu_);
  std::unique_ptr<GlyphPainter> painter_ PT_GUARDED_BY(mu_);
  std::u32string chars_ GUARDED_BY(mu_);
  std::vector<int64_t> clusterAdvance_ GUARDED_BY(mu_);
  // Shaped lines by size and text. Receipts print the same strings again and again (item
  // names, labels, headers), and a text is measured, wrapped and drawn in turn.
  std::string lineKey_ GUARDED_BY(mu_);
  std::unordered_map<std::string, ShapedLine> lines_ GUARDED_BY(mu_);
  size_t linesGlyphs_ GUARDED_BY(mu_) = 0;
  ShapedLine scratch_ GUARDED_BY(mu_);
};

}  // namespace calverin::render
