/*
 * Turns a list of print blocks into grey strips as wide as the page. renderStrips walks the blocks
 * in order, renderBlock picks a strip builder by the block's type, and renderPage flattens the
 * strips into one image. Free functions hold the geometry (text styles, column spans, picture
 * placement), apart from any drawing. Builders take their rows from one shared counter before the
 * strip is allocated. That counter, the fetch count, the missing glyph count and the decoding
 * budget live in the PageLayout and are not reset here, so one object serves one document.
 */
#include "render/layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/utf8.h"
#include "render/dither.h"
#include "render/layout_wrap.h"
#include "render/qr.h"
#include "render/scale.h"
#include "render/text_wrap.h"

namespace calverin::render::layout {
namespace {

// An empty string counts as blank, since the loop then finds nothing to object to.
bool IsBlank(std::string_view s) {
  for (char32_t c : utf8::Decode(s)) {
    if (!IsWhiteSpace(c)) return false;
  }
  return true;
}

// Rounds up so that text placed from the right or the centre gets at least the room it measured.
int CeilWidth(float width) { return static_cast<int>(std::ceil(width)); }

}  // namespace

Error TooLongError() { return Error("print document is too long"); }

Error TooManyImagesError() { return Error("print document has too many images"); }

// An unknown or empty size falls back to 26. The line height is rounded up to whole dots: 26 gives
// 35.1, so 36, and 44 gives 59.4, so 60.
TextStyle StyleFor(std::string_view size) {
  float s = 26;
  if (size == "small") {
    s = 21;
  } else if (size == "large") {
    s = 34;
  } else if (size == "xlarge") {
    s = 44;
  }
  const float height = s * 1.35f;
  return TextStyle{s, static_cast<int>(std::ceil(height))};
}

// A printer set to 80 gives 576 even when the document says 58; a printer set to 0 leaves the
// choice to the document.
int PageWidth(int64_t printerWidthMM, int64_t documentWidthMM) {
  const int64_t mm = (printerWidthMM == 58 || printerWidthMM == 80) ? printerWidthMM : documentWidthMM;
  return mm == 58 ? kNarrowPageWidth : kWidePageWidth;
}

std::vector<Span> ColumnSpans(int pageWidth, const std::vector<model::PrintColumn>& columns) {
  std::vector<Span> spans;
  if (columns.empty()) return spans;
  // A document may carry any 64-bit weights; their sum and the shares are computed wide
  // enough never to overflow.
  __int128 sum = 0;
  std::vector<int64_t> weights;
  weights.reserve(columns.size());
  for (const auto& column : columns) {
    // Raising zero and negative weights to 1 also keeps the sum positive, so the division below is
    // never by zero.
    const int64_t w = std::max<int64_t>(column.width, 1);
    weights.push_back(w);
    sum += w;
  }
  const int64_t printable = pageWidth - 2 * kSideMargin;
  int x = kSideMargin;
  for (size_t j = 0; j < columns.size(); ++j) {
    int c;
    if (j + 1 == columns.size()) {
      // The last column absorbs what integer division dropped. Three equal weights on a 384 page
      // share 352 dots as 117, 117 and 118, starting at 16, 133 and 250.
      c = pageWidth - x - kSideMargin;
    } else {
      // weight ≤ sum, so the share is at most `printable`.
      const __int128 share = static_cast<__int128>(printable) * weights[j] / sum;
      c = static_cast<int>(share);
    }
    spans.push_back(Span{x, c});
    x += c;
  }
  return spans;
}

// A 1000 x 500 picture with no wanted width on a 384 page becomes 352 x 176 at x = 16. The height
// stays in 64 bits because a narrow, very tall picture can scale past the range of int; the caller
// must reserve it before narrowing it.
Placement PlaceImage(int pageWidth, int imageWidth, int imageHeight, int64_t wantedWidth) {
  const int64_t printable = pageWidth - 2 * kSideMargin;
  int64_t width = wantedWidth;
  if (width <= 0 || width > printable) width = std::min<int64_t>(imageWidth, printable);
  width = std::max<int64_t>(width, 0);
  const int64_t height = std::max<int64_t>(int64_t{imageHeight} * width / std::max(imageWidth, 1), 1);
  const int x0 = static_cast<int>((pageWidth - width) / 2);
  const int x1 = static_cast<int>((pageWidth + width) / 2);
  return Placement{x0, kImageMargin, x1 - x0, height};
}

PageLayout::PageLayout(TextRenderer& text, ImageFetcher* fetcher, int pageWidth)
    : text_(text), fetcher_(fetcher), width_(pageWidth), remaining_(kMaxPageHeight - kTopMargin - kBottomMargin) {}

// A refused request leaves the counter as it was. Rows once reserved are not given back.
Status PageLayout::reserve(int64_t rows) {
  if (rows > remaining_) return Err(TooLongError());
  remaining_ -= rows;
  return OkStatus();
}

Result<GrayImage> PageLayout::renderPage(const Context& ctx, const std::vector<model::PrintBlock>& blocks) {
  ASSIGN_OR_RETURN(const StripedPage page, renderStrips(ctx, blocks));
  return page.flatten();
}

Result<StripedPage> PageLayout::renderStrips(const Context& ctx, const std::vector<model::PrintBlock>& blocks) {
  if (!text_.CanDraw(U'A')) return Err("no usable receipt font");
  StripedPage page;
  page.width = width_;
  page.topMargin = kTopMargin;
  page.bottomMargin = kBottomMargin;
  for (const auto& block : blocks) {
    RETURN_IF_ERROR(ctx.Check());
    RETURN_IF_ERROR(renderBlock(ctx, block, page.strips));
  }
  page.missingGlyphs = missingGlyphs_;
  return page;
}

Status PageLayout::renderBlock(const Context& ctx, const model::PrintBlock& block, std::vector<GrayImage>& out) {
  // Unwraps the two layers of a builder's result: an error is passed on, an empty Strip adds
  // nothing, and a real one is moved into `out`.
  auto add = [&](Result<Strip> strip) -> Status {
    if (!strip) return Err(std::move(strip).error());
    if (*strip) out.push_back(std::move(**strip));
    return OkStatus();
  };
  const std::string& type = block.type;
  if (type == "text") return add(textStrip(ctx, block.text, block.align, block.size, block.bold, 0));
  if (type == "columns") return add(columnsStrip(ctx, block.columns, block.bold));
  if (type == "key_value") {
    const std::vector<model::PrintColumn> pair = {
        model::PrintColumn{block.left, 1, "", false},
        model::PrintColumn{block.right, 1, "right", false},
    };
    return add(columnsStrip(ctx, pair, block.bold));
  }
  if (type == "item") {
    if (block.columns.empty()) {
      // Without columns the item's own text becomes a single column, which takes the whole
      // printable width whatever its weight.
      const std::vector<model::PrintColumn> single = {model::PrintColumn{block.text, 0, "", false}};
      RETURN_IF_ERROR(add(columnsStrip(ctx, single, block.bold)));
    } else {
      RETURN_IF_ERROR(add(columnsStrip(ctx, block.columns, block.bold)));
    }
    for (const auto& detail : block.details) {
      RETURN_IF_ERROR(add(textStrip(ctx, detail, "left", "small", false, kDetailIndent)));
    }
    return OkStatus();
  }
  if (type == "separator") return add(separatorStrip(block.text));
  if (type == "qr") return add(qrStrip(block.data));
  if (type == "image") {
    // A blank address returns before the counters are touched, so it uses up neither rows nor a
    // fetch.
    if (IsBlank(block.imageURL)) return OkStatus();
    // The smallest picture strip is one row between its margins.
    if (remaining_ < 1 + 2 * kImageMargin) return Err(TooLongError());
    if (fetches_ == kMaxImageFetches) return Err(TooManyImagesError());
    ++fetches_;
    if (fetcher_ == nullptr) return Err(Wrap("fetch receipt image", Error("no image fetcher")));
    // The fetcher decodes on this thread; the scope hands its decoder the job's context and
    // what is left of the document's decoding budget.
    DecodeScope decoding(ctx, decoding_);
    ASSIGN_OR_RETURN(RgbaImage picture, fetcher_->Fetch(ctx, block.imageURL), "fetch receipt image");
    return add(centeredImageStrip(FlattenOverWhite(picture), block.imageWidth, true));
  }
  return Err(Errorf("unsupported print block type {}", Quote(type)));
}

Result<Strip> PageLayout::textStrip(const Context& ctx, std::string_view text, std::string_view align,
                                    std::string_view size, bool bold, int indent) {
  const TextStyle style = StyleFor(size);
  const float maxWidth = static_cast<float>(width_ - indent - 2 * kSideMargin);
  // The strip has kTopMargin rows beyond its lines, so these come off before dividing. On a fresh
  // page, 19976 rows leave 19968, which is room for 554 lines of 36.
  const int64_t available = std::max<int64_t>(remaining_ - kTopMargin, 0);
  ASSIGN_OR_RETURN(std::vector<std::string> lines,
                   WrapBounded(text_, text, maxWidth, style.size,
                               static_cast<size_t>(available / style.lineHeight)));
  if (lines.empty()) return Strip{};
  const int64_t height = static_cast<int64_t>(lines.size()) * style.lineHeight + kTopMargin;
  RETURN_IF_ERROR(reserve(height));

  GrayImage strip(width_, static_cast<int>(height), 255);
  const int ascent = static_cast<int>(style.size);
  for (size_t i = 0; i < lines.size(); ++i) {
    RETURN_IF_ERROR(ctx.Check());
    const std::string& line = lines[i];
    int x = indent + kSideMargin;
    if (align == "center" || align == "right") {
      const int w = CeilWidth(text_.Measure(line, style.size));
      // Centred and right-aligned lines ignore the indent when placed, though it still narrows the
      // wrapping width. Any other alignment starts at the indent.
      x = align == "center" ? (width_ - w) / 2 : width_ - w - kSideMargin;
    }
    // At the default size the baselines fall at 30, 66, 102 and so on.
    const int baseline = ascent + static_cast<int>(i) * style.lineHeight + 4;
    text_.Draw(strip, line, x, baseline, bold, style.size, &missingGlyphs_);
  }
  return strip;
}

size_t PageLayout::fitColumn(std::string_view text, int width, float size) {
  // The first kMaxColumnChars characters and the byte offset where each ends (an invalid
  // byte is one character, as decoding makes it U+FFFD).
  std::vector<size_t> ends;
  size_t i = 0;
  while (i < text.size() && ends.size() < kMaxColumnChars) {
    // Advancing by at least one byte guarantees that the loop ends.
    i += std::max<size_t>(utf8::SequenceLength(text, i), 1);
    ends.push_back(i);
  }
  // Most column texts fit whole, which their (often remembered) width tells.
  if (text_.Measure(text.substr(0, i), size) <= static_cast<float>(width)) return i;
  std::u32string chars = utf8::Decode(text.substr(0, i));
  // Carriage returns take no part, as measuring leaves them out.
  size_t kept = 0;
  // Compacts both arrays in step, so ends[k] still gives the byte offset after the k-th kept
  // character. For "a\rb" the ends 1, 2, 3 become 1, 3, and a prefix of two characters returns 3
  // bytes, carriage return included.
  for (size_t j = 0; j < chars.size(); ++j) {
    if (chars[j] == U'\r') continue;
    chars[kept] = chars[j];
    ends[kept] = ends[j];
    ++kept;
  }
  // With only carriage returns, or no text, there is no last character to look up in `ends`.
  if (kept == 0) return i;
  chars.resize(kept);
  // Relies on FitPrefix returning at least 1 for non-empty input, as the result minus one is used
  // as an index.
  return ends[text_.FitPrefix(chars, static_cast<float>(width), size) - 1];
}

Result<Strip> PageLayout::columnsStrip(const Context& ctx, const std::vector<model::PrintColumn>& columns,
                                       bool bold) {
  if (columns.empty()) return Strip{};
  // The height is fixed because column text is cut to its span, never wrapped.
  RETURN_IF_ERROR(reserve(kColumnStripHeight));
  GrayImage strip(width_, kColumnStripHeight, 255);
  const std::vector<Span> spans = ColumnSpans(width_, columns);
  for (size_t j = 0; j < columns.size(); ++j) {
    RETURN_IF_ERROR(ctx.Check());
    const auto& column = columns[j];
    const Span span = spans[j];
    const std::string_view fitted =
        std::string_view(column.text).substr(0, fitColumn(column.text, span.width, kColumnFontSize));
    // An empty column draws nothing but keeps its span, so its neighbours do not shift.
    if (fitted.empty()) continue;
    int x = span.x;
    if (column.align == "right" || column.align == "center") {
      const int w = CeilWidth(text_.Measure(fitted, kColumnFontSize));
      x = column.align == "right" ? span.x + span.width - w : span.x + (span.width - w) / 2;
    }
    text_.Draw(strip, fitted, x, kColumnBaseline, bold || column.bold, kColumnFontSize, &missingGlyphs_);
  }
  return strip;
}

Result<Strip> PageLayout::separatorStrip(std::string_view style) {
  RETURN_IF_ERROR(reserve(kSeparatorHeight));
  GrayImage strip(width_, kSeparatorHeight, 255);
  // "none" still takes its 18 rows, as blank space. Styles other than "none" and "dashed" draw a
  // solid line.
  if (style == "none") return strip;
  const bool dashed = style == "dashed";
  for (int y = 8; y <= 9; ++y) {
    for (int x = kSideMargin; x < width_ - kSideMargin; ++x) {
      // Dashes follow the page's 8-dot grid: from the margin, x = 16 to 23 is black, 24 to 31
      // blank, 32 to 39 black.
      if (dashed && (x / 8) % 2 == 1) continue;
      strip.at(x, y) = 0;
    }
  }
  return strip;
}

Result<Strip> PageLayout::qrStrip(std::string_view data) {
  if (IsBlank(data)) return Strip{};
  ASSIGN_OR_RETURN(GrayImage code, QrImage(data, kQrSize));
  return centeredImageStrip(code, kQrSize, false);
}

Result<Strip> PageLayout::centeredImageStrip(const GrayImage& image, int64_t wantedWidth, bool dither) {
  const Placement place = PlaceImage(width_, image.width, image.height, wantedWidth);
  // Must come before the casts to int below: once it succeeds, the height is known to fit the page
  // and so an int.
  RETURN_IF_ERROR(reserve(place.height + 2 * kImageMargin));
  GrayImage strip(width_, static_cast<int>(place.height) + 2 * kImageMargin, 255);
  RETURN_IF_ERROR(ScaleInto(image, strip, place.x, place.y, place.width, static_cast<int>(place.height)));
  // Runs after scaling, on the placed rectangle only, so the dots are made at final size and the
  // margins stay white.
  if (dither) DitherRect(strip, place.x, place.y, place.width, static_cast<int>(place.height));
  return strip;
}

}  // namespace calverin::render::layout
