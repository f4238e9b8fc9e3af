// The text renderer: measures, wraps and draws single lines of receipt text in any script
// the available fonts cover, right-to-left ones included. Sizes are pixels of the page
// image (printer dots).
//
// Fonts: the embedded Noto Sans SC Regular (location "embedded:NotoSansSC", family
// "Noto Sans SC") and the installed fonts. Each character is drawn by the first face that
// has it among the families "Noto Sans SC", "Segoe UI", "Arial" and "sans-serif" (regular,
// upright), then any other installed face. A character that no face has is drawn with the
// embedded font's missing-glyph box, so it is visible on paper rather than silently dropped.
//
// Thread-safety: every method may be called from any thread. Measure, Draw, CanDraw and
// FaceFor each hold the renderer's mutex for their whole run; Wrap holds it per line. No
// other lock is taken under it. The only I/O under it is the first use of an installed
// face, which opens that local font file once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "render/image.h"

namespace calverin::render {

class FontSource;
class FontMap;
class Shaper;
class GlyphPainter;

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
  // width, the same as Measure.
  float Draw(RgbaImage& image, std::string_view text, int x, int baseline, bool bold, float size);
  // The lines to print within maxWidth pixels, possibly none.
  std::vector<std::string> Wrap(std::string_view text, float maxWidth, float size);
  // How many leading characters of `text` to keep so that they measure at most maxWidth,
  // at least one: the longest such prefix whenever a longer prefix is never narrower.
  // The text is shaped once, which places the cut; a few prefixes next to it are then
  // measured to settle it, so the cost does not grow with the number of characters cut.
  size_t FitPrefix(std::u32string_view text, float maxWidth, float size);

  // Whether some face has a glyph for `c`.
  bool CanDraw(char32_t c);
  // The face that draws `c`, if any has it.
  std::optional<FaceInfo> FaceFor(char32_t c);

 private:
  TextRenderer();
  float walkLocked(std::string_view text, float size, RgbaImage* image, int x, int baseline, bool bold);
  float measureLocked(std::u32string_view text, int32_t size26);

  std::mutex mu_;
  std::unique_ptr<FontMap> fonts_;
  std::unique_ptr<Shaper> shaper_;
  std::unique_ptr<GlyphPainter> painter_;
  std::u32string chars_;
  std::vector<int64_t> clusterAdvance_;
  std::string measureKey_;
  std::unordered_map<std::string, float> measured_;
};

inline Result<std::unique_ptr<TextRenderer>> NewTextRenderer(const std::filesystem::path& dataRoot) {
  return TextRenderer::New(dataRoot);
}

}  // namespace calverin::render
