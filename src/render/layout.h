// Print document layout: every block becomes a horizontal strip as wide as the page, and
// the strips are stacked into one grey page. Lengths are printer dots (one dot is one
// pixel of the page).
//
// Page: 8 blank dots above the first strip and 16 below the last, 384 dots wide on 58 mm
// paper and 576 on any other. Text has 16 dots of margin on either side. Text is drawn in
// grey straight onto its strip (black over white gives the same grey as drawing in colour
// and converting), so a page costs one byte per dot and only pictures pass through colour.
// Text, separators and QR codes stay sharp: the raster encoder's threshold makes their
// dots. Pictures are dithered where they are placed, so their greys survive it.
//
// The page is never taller than kMaxPageHeight dots: every strip reserves its rows before
// anything is allocated or any text is wrapped, and a picture is fetched only while there
// is room for its strip, so a hostile document (a text of millions of characters, a
// picture one dot wide and millions tall, thousands of blocks) fails with "print document
// is too long" after bounded work instead of exhausting time or memory. A document with
// more than kMaxImageFetches pictures fails with "print document has too many images"
// before the one too many is fetched, and the pictures' decoding shares one budget
// (image_decode.h).
//
// Thread-safety: a PageLayout is used by one call on one thread; the text renderer and the
// fetcher it borrows are safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "model/records.h"
#include "render/fetch.h"
#include "render/image.h"
#include "render/image_decode.h"
#include "render/text.h"

namespace calverin::render::layout {

inline constexpr int kTopMargin = 8;
inline constexpr int kBottomMargin = 16;
inline constexpr int kSideMargin = 16;
inline constexpr int kNarrowPageWidth = 384;  // 58 mm paper
inline constexpr int kWidePageWidth = 576;    // 80 mm and everything else
inline constexpr float kColumnFontSize = 25;
inline constexpr int kColumnStripHeight = 44;
inline constexpr int kColumnBaseline = 30;
inline constexpr int kSeparatorHeight = 18;
inline constexpr int kQrSize = 220;
inline constexpr int kImageMargin = 8;  // above and below a picture
inline constexpr int kDetailIndent = 22;
// About 2.5 m of paper at 8 dots per millimetre, far beyond any receipt or kitchen ticket.
inline constexpr int kMaxPageHeight = 20000;
// Characters of a column text that take part in fitting it: a column is at most 544 dots
// wide at font size 25, which holds far fewer visible characters.
inline constexpr size_t kMaxColumnChars = 256;
// Pictures fetched for one document. A receipt carries a logo and perhaps a promotion or
// two; each fetch may take seconds, so a document of a thousand tiny pictures must not
// hold a print worker for an hour.
inline constexpr int kMaxImageFetches = 64;

// The error of a page that would grow beyond kMaxPageHeight.
Error TooLongError();
// The error of a document with more than kMaxImageFetches pictures to fetch.
Error TooManyImagesError();

// Font size and line height (the size times 1.35, rounded up) for a block's `size`.
struct TextStyle {
  float size = 26;
  int lineHeight = 36;
};
TextStyle StyleFor(std::string_view size);

// Page width for the printer's configured paper width and the document's: the printer's
// when it is 58 or 80, otherwise the document's; 384 dots for 58 mm, 576 for anything else.
int PageWidth(int64_t printerWidthMM, int64_t documentWidthMM);

// Where each column of a columns strip goes: weights below 1 count as 1; each column gets
// its share of the printable width, the last the rest of the line.
struct Span {
  int x = 0;
  int width = 0;
  bool operator==(const Span&) const = default;
};
std::vector<Span> ColumnSpans(int pageWidth, const std::vector<model::PrintColumn>& columns);

// Where centeredImageStrip puts a picture inside its strip. A wanted width that is not
// positive or wider than the printable width means the picture's own width, capped at
// the printable width; the height keeps the aspect ratio and is at least 1.
struct Placement {
  int x = 0;
  int y = 0;
  int width = 0;
  int64_t height = 0;
  bool operator==(const Placement&) const = default;
};
Placement PlaceImage(int pageWidth, int imageWidth, int imageHeight, int64_t wantedWidth);

// A strip, or none for a block that renders nothing (and takes no space).
using Strip = std::optional<GrayImage>;

class PageLayout {
 public:
  // `fetcher` may be null when the document has no image blocks to fetch.
  PageLayout(TextRenderer& text, ImageFetcher* fetcher, int pageWidth);

  // The whole page: the renderer must be able to draw the letter A ("no usable receipt
  // font"), then each block in order; the first error ends the page. Checks the context
  // between blocks, so a cancelled job stops rendering.
  Result<GrayImage> renderPage(const Context& ctx, const std::vector<model::PrintBlock>& blocks);
  // The same page as strips between its margins, as the raster encoder reads it.
  Result<StripedPage> renderStrips(const Context& ctx, const std::vector<model::PrintBlock>& blocks);
  // Appends the block's strips to `out`: none for a block that renders nothing, two or
  // more for an item with details (the strips stacked make the block's strip).
  Status renderBlock(const Context& ctx, const model::PrintBlock& block, std::vector<GrayImage>& out);

  // Strips that draw many lines or columns check the job's context as they go.
  Result<Strip> textStrip(const Context& ctx, std::string_view text, std::string_view align, std::string_view size,
                          bool bold, int indent);
  Result<Strip> columnsStrip(const Context& ctx, const std::vector<model::PrintColumn>& columns, bool bold);
  Result<Strip> separatorStrip(std::string_view style);
  Result<Strip> qrStrip(std::string_view data);
  // Pictures are dithered (dither.h) so that their greys print as shares of dots; QR
  // codes, black on white already, are not.
  Result<Strip> centeredImageStrip(const GrayImage& image, int64_t wantedWidth, bool dither);

  // The rows still available to strips.
  int64_t remaining() const { return remaining_; }

 private:
  Status reserve(int64_t rows);
  // How many leading characters of `text` (as byte length) are drawn in a column `width`
  // dots wide.
  size_t fitColumn(std::string_view text, int width, float size);

  TextRenderer& text_;
  ImageFetcher* fetcher_;
  const int width_;
  int64_t remaining_;
  int fetches_ = 0;
  size_t missingGlyphs_ = 0;  // characters drawn so far that no face has
  DecodeBudget decoding_;  // the decoding work left to the document's pictures
};

}  // namespace calverin::render::layout
