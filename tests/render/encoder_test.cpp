// Print document layout: geometry of pages and strips, the encoder's messages, bounded work
// on hostile documents, and concurrent use.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/utf8.h"
#include "encoder_support.h"
#include "image_fixtures.h"
#include "render/escpos.h"
#include "render/image_decode.h"
#include "render/layout.h"
#include "render/layout_wrap.h"
#include "render/qr.h"
#include "render/scale.h"

namespace calverin::render {
namespace {

using namespace testing;
using layout::PageLayout;

// One renderer for the direct layout tests and one encoder (with its own renderer and the
// picture server) for the rest: building them is the slow part.
TextRenderer& SharedText() {
  // Built on the first call and kept until exit. The cache directory inside FixedFontRenderer is a
  // static completed before this one, so it is destroyed after the renderer that uses it.
  static std::unique_ptr<TextRenderer> text = FixedFontRenderer();
  return *text;
}

PictureServer& Pictures() {
  // Never deleted, so the reference stays valid while other statics, such as the shared encoder,
  // are torn down at exit.
  static PictureServer* server = new PictureServer();
  return *server;
}

// The encoder takes ownership of its fetcher. This forwarder is what it owns, while the server
// behind it stays reachable for tests that add pictures or read the call count later.
class ServerRef final : public ImageFetcher {
 public:
  Result<RgbaImage> Fetch(const Context& ctx, std::string_view url) override { return Pictures().Fetch(ctx, url); }
};

Encoder& SharedEncoder() {
  // The lambda runs once, on first use. If it throws, the static stays uninitialised and the next
  // call tries again, so a missing font fails each test that needs the encoder.
  static std::unique_ptr<Encoder> encoder = [] {
    EncoderOptions options;
    options.text = FixedFontRenderer();
    options.fetcher = std::make_unique<ServerRef>();
    auto made = NewEncoder("/nonexistent", std::move(options));
    if (!made) throw std::runtime_error(made.error().Message());
    return std::move(*made);
  }();
  return *encoder;
}

// Wraps block JSON in a valid document. The doubled braces are fmt's escape for single ones;
// `blocks` goes in as an argument, so its own braces are left alone. It is inserted verbatim,
// without the surrounding brackets, and the caller must do any JSON escaping.
std::string Doc(std::string_view blocks, int64_t paperMM = 80) {
  return fmt::format(R"({{"document":{{"schema_version":1,"kind":"receipt","paper_width_mm":{},"blocks":[{}]}}}})",
                     paperMM, blocks);
}

// Fatal ASSERT macros need a function returning void, so a failure is recorded with ADD_FAILURE
// and an empty image is returned. The calling test goes on and normally fails its size checks as
// well.
GrayImage MustRender(std::string_view payload, int64_t printerMM = 80, const Context& ctx = Context::Background()) {
  auto page = SharedEncoder().RenderPage(ctx, payload, printerMM);
  if (!page) ADD_FAILURE() << page.error().Message();
  return page ? std::move(*page) : GrayImage();
}

// Success returns a word that is not one of the expected messages, so a document that renders by
// mistake shows up as a plain text mismatch.
std::string RenderError(std::string_view payload, int64_t printerMM = 80,
                        const Context& ctx = Context::Background()) {
  auto page = SharedEncoder().RenderPage(ctx, payload, printerMM);
  if (page) return "rendered";
  return page.error().Message();
}

// Copies `height` full rows starting at row y. Nothing is clamped: y + height must not exceed the
// image height, or the copy reads past the pixels.
GrayImage Rows(const GrayImage& image, int y, int height) {
  GrayImage out(image.width, height);
  std::copy_n(image.pixels.begin() + static_cast<ptrdiff_t>(y) * image.width,
              static_cast<size_t>(height) * image.width, out.pixels.begin());
  return out;
}

// Stricter than an empty InkOf with its default limit of 160: even a faint antialiased grey makes
// this false.
bool AllWhite(const GrayImage& image) {
  return std::all_of(image.pixels.begin(), image.pixels.end(), [](uint8_t p) { return p == 255; });
}

RgbaImage Solid(int width, int height, uint8_t grey, uint8_t alpha = 255) {
  return RgbaImage(width, height, grey, grey, grey, alpha);
}

// ---- geometry --------------------------------------------------------------------------

TEST(LayoutGeometry, FontSizesAndLineHeights) {
  // Size names match exactly, case included. "Large", "huge" and the empty string all fall back to
  // the normal 26 dot font on 36 dot lines.
  struct Case {
    std::string size;
    float font;
    int line;
  } cases[] = {{"small", 21, 29}, {"large", 34, 46}, {"xlarge", 44, 60}, {"", 26, 36},
               {"normal", 26, 36}, {"Large", 26, 36}, {"huge", 26, 36}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(layout::StyleFor(c.size).size, c.font);
    EXPECT_EQ(layout::StyleFor(c.size).lineHeight, c.line);
  }
}

TEST(LayoutGeometry, PrinterWidthWinsOnlyWhenItIs58Or80) {
  // A printer width other than 58 or 80 is ignored and the document decides; there 58 gives 384
  // dots and the other values listed give 576. So {112, 58} is 384, while {57, 57} matches neither
  // width and ends at 576.
  struct Case {
    int64_t printer, document;
    int width;
  } cases[] = {{58, 80, 384}, {58, 0, 384}, {80, 58, 576}, {0, 58, 384}, {0, 0, 576},
               {0, 80, 576},  {0, 112, 576}, {112, 58, 384}, {-1, 58, 384}, {57, 57, 576}};
  for (const auto& c : cases) {
    EXPECT_EQ(layout::PageWidth(c.printer, c.document), c.width) << c.printer << " " << c.document;
  }
  // The same through the encoder: the page is as wide as the precedence says.
  const std::string narrowDoc = Doc(R"({"type":"text","text":"x"})", 58);
  EXPECT_EQ(MustRender(narrowDoc, 0).width, 384);
  EXPECT_EQ(MustRender(narrowDoc, 80).width, 576);
  EXPECT_EQ(MustRender(Doc(R"({"type":"text","text":"x"})", 0), 0).width, 576);
  EXPECT_EQ(MustRender(Doc(R"({"type":"text","text":"x"})", 80), 58).width, 384);
}

TEST(LayoutGeometry, ColumnsShareThePrintableWidthAndTheLastTakesTheRest) {
  // Only the weight varies here; the text plays no part in how the width is divided.
  auto cols = [](std::vector<int64_t> weights) {
    std::vector<model::PrintColumn> out;
    for (auto w : weights) out.push_back(model::PrintColumn{"x", w, "", false});
    return out;
  };
  using S = layout::Span;
  // Printable width is 576 - 2 * 16 = 544. Weights of zero or less count as 1, so {0, 0, 2} has
  // four shares of 136 dots: the columns start at 16, 152 and 288, and the last takes the
  // remaining 272.
  EXPECT_EQ(layout::ColumnSpans(576, cols({0, 0, 2})), (std::vector<S>{{16, 136}, {152, 136}, {288, 272}}));
  EXPECT_EQ(layout::ColumnSpans(384, cols({1})), (std::vector<S>{{16, 352}}));
  EXPECT_EQ(layout::ColumnSpans(384, cols({1, 1})), (std::vector<S>{{16, 176}, {192, 176}}));
  // 544 / 3 = 181 each, the last one gets 182.
  EXPECT_EQ(layout::ColumnSpans(576, cols({-4, 1, 0})), (std::vector<S>{{16, 181}, {197, 181}, {378, 182}}));
  // Adding these two weights as int64_t would overflow; the result must still be two equal halves
  // of 544.
  EXPECT_EQ(layout::ColumnSpans(576, cols({INT64_MAX, INT64_MAX})), (std::vector<S>{{16, 272}, {288, 272}}));
  // 352 * 1 / 1001 rounds down to 0, so a light column can end up with no width at all. The column
  // drawing has to cope with that, as a later test checks.
  EXPECT_EQ(layout::ColumnSpans(384, cols({1, 1000})), (std::vector<S>{{16, 0}, {16, 352}}));
  EXPECT_TRUE(layout::ColumnSpans(576, {}).empty());
}

TEST(LayoutGeometry, PicturesAreCentredAndOnlyEnlargedOnRequest) {
  using P = layout::Placement;
  // A wanted width from 1 to the printable width is used as it is; otherwise the picture keeps its
  // own width, capped at the printable one. The height follows in proportion: 1000x500 at 544 wide
  // becomes 272 high, placed at x = (576 - 544) / 2 = 16. Height has no cap here, as the 27200 row
  // shows; the page limit deals with that.
  struct Case {
    int page, width, height;
    int64_t wanted;
    P place;
  } cases[] = {
      {576, 1000, 500, 0, {16, 8, 544, 272}},
      {576, 1000, 500, 100, {238, 8, 100, 50}},
      {576, 1000, 500, -3, {16, 8, 544, 272}},
      {576, 1000, 500, 545, {16, 8, 544, 272}},  // wider than printable: own width, capped
      {576, 1000, 500, 544, {16, 8, 544, 272}},
      {576, 10, 5, 0, {283, 8, 10, 5}},          // small pictures keep their size...
      {576, 10, 5, 300, {138, 8, 300, 150}},     // ...unless asked to grow
      {576, 101, 10, 0, {237, 8, 101, 10}},
      {576, 1000, 1, 0, {16, 8, 544, 1}},        // never less than one row
      {384, 220, 220, 220, {82, 8, 220, 220}},
      {576, 2, 100, 544, {16, 8, 544, 27200}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(layout::PlaceImage(c.page, c.width, c.height, c.wanted), c.place)
        << c.page << " " << c.width << "x" << c.height << " wanted " << c.wanted;
  }
}

// ---- messages ---------------------------------------------------------------------------

TEST(Encoder, RefusesDocumentsItCannotRender) {
  // The rows go from the outside in: JSON that does not decode into the document's types, then a
  // wrong schema version or no blocks, then a block that cannot be drawn. Block types are case
  // sensitive although member names are not.
  struct Case {
    std::string payload;
    std::string error;  // exact, or a prefix when it ends with "*"
  } cases[] = {
      {"", "decode print payload: *"},
      {"{", "decode print payload: *"},
      {"[1,2]", "decode print payload: *"},
      {R"({"document":{"schema_version":"1"}})", "decode print payload: *"},
      {R"({"document":{"schema_version":1,"blocks":{}}})", "decode print payload: *"},
      {"null", "unsupported or empty print document"},
      {"{}", "unsupported or empty print document"},
      {R"({"document":{"schema_version":1}})", "unsupported or empty print document"},
      {R"({"document":{"schema_version":1,"blocks":[]}})", "unsupported or empty print document"},
      {R"({"document":{"schema_version":2,"blocks":[{"type":"text","text":"x"}]}})",
       "unsupported or empty print document"},
      {R"({"document":{"schema_version":0,"blocks":[{"type":"text","text":"x"}]}})",
       "unsupported or empty print document"},
      {Doc(R"({"type":"Text","text":"x"})"), R"(unsupported print block type "Text")"},
      {Doc(R"({"type":""})"), R"(unsupported print block type "")"},
      {Doc(R"({"type":"a\"b\\c\n\u0001"})"), R"(unsupported print block type "a\"b\\c\n\x01")"},
      // Members match without regard to case when no exact match exists.
      {R"({"Document":{"SCHEMA_VERSION":1,"Blocks":[{"TYPE":"barcode"}]}})",
       R"(unsupported print block type "barcode")"},
      {Doc(R"({"type":"qr","data":")" + std::string(2400, 'a') + R"("})"), "content too long to encode"},
  };
  for (const auto& c : cases) {
    // The trace is cut to 120 characters because one payload carries 2400 bytes of QR data.
    SCOPED_TRACE(c.payload.substr(0, 120));
    const std::string got = RenderError(c.payload);
    // For decode errors only the leading words are fixed; what follows them is left open by the
    // table.
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(0, c.error.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
    // The byte stream fails the same way.
    auto bytes = SharedEncoder().Encode(Context::Background(), c.payload, 80);
    // ASSERT rather than EXPECT, since the next line reads the error, which exists only on
    // failure.
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().Message(), got);
  }
}

TEST(Encoder, TheFirstFailingBlockEndsTheDocumentBeforeLaterPicturesAreFetched) {
  Pictures().Serve("https://img.example/later.png", Solid(10, 10, 0));
  // The server and its counter are shared by the tests of this program, so a test compares the
  // change in the count, not its absolute value.
  const int before = Pictures().Calls();
  EXPECT_EQ(RenderError(Doc(R"({"type":"text","text":"fine"},{"type":"Barcode"},
                              {"type":"image","image_url":"https://img.example/later.png"})")),
            R"(unsupported print block type "Barcode")");
  // An unchanged count shows that blocks are handled in order and that pictures are not fetched
  // ahead of a block that fails.
  EXPECT_EQ(Pictures().Calls(), before);
}

TEST(Encoder, PictureFailuresAreWrappedAndKeepTheirCause) {
  struct Case {
    Error served;
    std::string message;
  } cases[] = {
      {Error("image returned HTTP 500"), "fetch receipt image: image returned HTTP 500"},
      {Error("image is too large"), "fetch receipt image: image is too large"},
      {Error("image dimensions are too large"), "fetch receipt image: image dimensions are too large"},
      {Error("private image address is not allowed"), "fetch receipt image: private image address is not allowed"},
      {Error("unrecognised image format"), "fetch receipt image: unrecognised image format"},
      {Error::DeadlineExceeded(), "fetch receipt image: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    // Serving the same URL again replaces the earlier result. Each round therefore sees its own
    // error, which also means that failures must not be remembered by URL.
    Pictures().Serve("https://img.example/broken.png", Err(c.served));
    auto page = SharedEncoder().RenderPage(
        Context::Background(), Doc(R"({"type":"image","image_url":"https://img.example/broken.png"})"), 80);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().Message(), c.message);
    // The added prefix changes the text but must keep the kind of error, so callers can still tell
    // a timeout from other failures.
    EXPECT_EQ(IsDeadlineExceeded(page.error()), IsDeadlineExceeded(c.served));
  }
  // This URL was never served, so the 404 comes from PictureServer itself.
  EXPECT_EQ(RenderError(Doc(R"({"type":"image","image_url":"https://img.example/missing.png"})")),
            "fetch receipt image: image returned HTTP 404");
}

TEST(Encoder, TheSecureFetcherRefusesLocalAndPlainAddressesWithoutConnecting) {
  // No fetcher is set, so this encoder uses its own instead of the picture server. That is why the
  // test builds a separate one.
  EncoderOptions options;
  options.text = FixedFontRenderer();
  auto encoder = NewEncoder("/nonexistent", std::move(options));
  ASSERT_TRUE(encoder) << encoder.error().Message();
  struct Case {
    std::string url, message;
  } cases[] = {
      {"http://img.example/a.png", "fetch receipt image: only public HTTPS image URLs are allowed"},
      {"https://user@img.example/a.png", "fetch receipt image: only public HTTPS image URLs are allowed"},
      {"https://127.0.0.1/a.png", "fetch receipt image: private image address is not allowed"},
      {"https://[::1]:8443/a.png", "fetch receipt image: private image address is not allowed"},
  };
  for (const auto& c : cases) {
    auto page = (*encoder)->RenderPage(Context::Background(),
                                       Doc(fmt::format(R"({{"type":"image","image_url":"{}"}})", c.url)), 80);
    ASSERT_FALSE(page) << c.url;
    EXPECT_EQ(page.error().Message(), c.message);
  }
}

TEST(Encoder, ACancelledJobStopsRendering) {
  // Cancelled before the call. The first block is plain text and needs no network, so the encoder
  // itself has to look at the context.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  const int before = Pictures().Calls();
  auto bytes = SharedEncoder().Encode(
      ctx, Doc(R"({"type":"text","text":"x"},{"type":"image","image_url":"https://img.example/later.png"})"), 80);
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(IsCancelled(bytes.error()));
  // The message has no "fetch receipt image" prefix: the job stopped outside the picture path,
  // which the unchanged call count confirms.
  EXPECT_EQ(bytes.error().Message(), "context canceled");
  EXPECT_EQ(Pictures().Calls(), before);
}

// ---- pages and strips ---------------------------------------------------------------------

TEST(Encoder, BlocksThatRenderNothingLeaveABlankPage24DotsHigh) {
  // Each block here is empty or holds nothing but blanks, and must add neither a strip nor an
  // error. What remains is the page margin, 8 dots above and 16 below.
  const int before = Pictures().Calls();
  const std::string doc = Doc(R"({"type":"text","text":"  \r\n \t "},{"type":"text"},{"type":"qr","data":" "},
      {"type":"qr"},{"type":"image","image_url":"  "},{"type":"image"},{"type":"columns"},
      {"type":"columns","columns":[]})");
  for (int64_t mm : {80, 58}) {
    const GrayImage page = MustRender(doc, mm);
    EXPECT_EQ(page.width, mm == 58 ? 384 : 576);
    EXPECT_EQ(page.height, 24);
    EXPECT_TRUE(AllWhite(page));
    auto bytes = SharedEncoder().Encode(Context::Background(), doc, mm);
    ASSERT_TRUE(bytes) << bytes.error().Message();
    // Compares with a fresh image of the same size, so a blank page still yields a complete byte
    // stream rather than an empty one.
    EXPECT_EQ(bytes->bytes, EncodeRaster(GrayImage(page.width, 24)));
  }
  EXPECT_EQ(Pictures().Calls(), before);
}

TEST(Encoder, TextStripsAreLinesTimesLineHeightPlus8AndAlignedWithin16DotMargins) {
  // Heights leave out the 24 dots of page margin. A carriage return with a line feed is one break,
  // an empty line between two others is dropped, but a line of spaces is kept: "A\n   \nB" takes
  // three lines.
  struct Case {
    std::string block;
    int height;
  } cases[] = {
      {R"({"type":"text","text":"Hello"})", 36 + 8},
      {R"({"type":"text","text":"A\r\nB"})", 2 * 36 + 8},
      {R"({"type":"text","text":"A\n\nB"})", 2 * 36 + 8},
      {R"({"type":"text","text":"A\n   \nB"})", 3 * 36 + 8},
      {R"({"type":"text","text":"Hello","size":"small"})", 29 + 8},
      {R"({"type":"text","text":"Hello","size":"large"})", 46 + 8},
      {R"({"type":"text","text":"Hello","size":"xlarge"})", 60 + 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MustRender(Doc(c.block)).height, 24 + c.height) << c.block;
  }

  const GrayImage left = MustRender(Doc(R"({"type":"text","text":"Hello"})"));
  const GrayImage center = MustRender(Doc(R"({"type":"text","text":"Hello","align":"center"})"));
  const GrayImage right = MustRender(Doc(R"({"type":"text","text":"Hello","align":"right"})"));
  // Rounded up to whole dots; the expected pen positions below rest on this same rounding.
  const int w = static_cast<int>(std::ceil(SharedText().Measure("Hello", 26)));
  const Ink l = InkOf(left), c = InkOf(center), r = InkOf(right);
  ASSERT_FALSE(l.empty() || c.empty() || r.empty());
  // The pen starts at 16 (glyphs have a small side bearing), at (576 - w) / 2 centred and at
  // 576 - w - 16 right-aligned: the same ink, shifted.
  EXPECT_GE(l.minX, 16);
  EXPECT_LE(l.minX, 19);
  // Comparing differences cancels the side bearing of the H, which is the same in all three
  // renderings. Only the shift of the pen is left.
  EXPECT_EQ(c.minX - l.minX, (576 - w) / 2 - 16);
  EXPECT_EQ(r.minX - l.minX, 576 - w - 16 - 16);
  EXPECT_LE(r.maxX, 576 - 16);
  // The baseline is at 8 (page) + 26 + 4: ink of "Hello" ends on the row above it.
  EXPECT_EQ(l.maxY, 8 + 26 + 4 - 1);
}

TEST(Encoder, AnItemWithoutColumnsPrintsItsTextAsOneColumnWithIndentedSmallDetails) {
  const GrayImage page = MustRender(Doc(R"({"type":"item","text":"Soup","details":["no onions","extra bread"]})"));
  // The item line takes a 44 dot column strip, and each detail is a small text strip of 29 + 8 =
  // 37 dots.
  ASSERT_EQ(page.height, 24 + 44 + 2 * (29 + 8));

  // No fetcher is needed, as only text strips are drawn. The layout is called directly to get the
  // single strips the page should consist of.
  PageLayout layout(SharedText(), nullptr, 576);
  auto line = layout.columnsStrip(Context::Background(), {model::PrintColumn{"Soup", 0, "", false}}, false);
  auto first = layout.textStrip(Context::Background(), "no onions", "left", "small", false, 22);
  auto second = layout.textStrip(Context::Background(), "extra bread", "left", "small", false, 22);
  // Every result is tested twice, first for an error and then for the strip, which can be absent
  // when there is nothing to draw.
  ASSERT_TRUE(line && *line && first && *first && second && *second);
  EXPECT_EQ(Rows(page, 8, 44).pixels, (*line)->pixels);
  EXPECT_EQ(Rows(page, 8 + 44, 37).pixels, (*first)->pixels);
  EXPECT_EQ(Rows(page, 8 + 44 + 37, 37).pixels, (*second)->pixels);

  // "Soup" in font size 25 with its baseline at 30 (the S sits on it, the p goes below);
  // the details' pens start at 16 + 22.
  const Ink soup = InkOf(page, 0, 8, 576, 8 + 44);
  // The region ends where the S ends, because the p of "Soup" reaches below the baseline and would
  // hide where the S stands.
  const Ink s = InkOf(page, 0, 8, 16 + static_cast<int>(SharedText().Measure("S", 25)), 8 + 44);
  EXPECT_EQ(s.maxY, 8 + 30 - 1);
  EXPECT_GT(soup.maxY, s.maxY);
  EXPECT_GE(soup.minX, 16);
  EXPECT_LE(soup.minX, 19);
  const Ink detail = InkOf(page, 0, 8 + 44, 576, page.height);
  EXPECT_GE(detail.minX, 38);
  EXPECT_LE(detail.minX, 41);
}

TEST(Encoder, ColumnTextsLoseCharactersFromTheEndUntilTheyFit) {
  PageLayout layout(SharedText(), nullptr, 384);
  const std::string longText = "Wonderful chocolate cake with cream";
  // What the rule gives: the longest prefix no wider than the column (176 dots).
  std::u32string chars = utf8::Decode(longText);
  // Works out the expected cut independently: start from the whole text and drop one code point at
  // a time while it is wider than 176 dots, half of the 352 printable ones. It stops at one
  // character even if that is still too wide.
  size_t k = chars.size();
  while (k > 1 && SharedText().Measure(utf8::Encode(chars.substr(0, k)), 25) > 176) --k;
  // Guards the test itself: if the whole text fitted, the comparison below would pass without any
  // cutting.
  ASSERT_LT(k, chars.size());
  const std::string fitted = utf8::Encode(chars.substr(0, k));

  auto cut = layout.columnsStrip(Context::Background(), {{longText, 1, "", false}, {"9.50", 1, "right", false}}, false);
  auto expected = layout.columnsStrip(Context::Background(), {{fitted, 1, "", false}, {"9.50", 1, "right", false}}, false);
  ASSERT_TRUE(cut && *cut && expected && *expected);
  EXPECT_EQ((*cut)->pixels, (*expected)->pixels);
  // The second column covers dots 192 to 367, so this region shows the price alone. It must still
  // end at the right margin after its neighbour was cut.
  const Ink price = InkOf(**cut, 192, 0, 384, 44);
  EXPECT_LE(price.maxX, 384 - 16);
  EXPECT_GE(price.maxX, 384 - 16 - 3);

  // A column 0 dots wide still shows one character; "Ab" loses its b.
  auto narrow = layout.columnsStrip(Context::Background(), {{"Ab", 1, "", false}, {"", 1000, "", false}}, false);
  auto single = layout.columnsStrip(Context::Background(), {{"A", 1, "", false}, {"", 1000, "", false}}, false);
  ASSERT_TRUE(narrow && *narrow && single && *single);
  EXPECT_EQ((*narrow)->pixels, (*single)->pixels);
  // The equality above would also hold for two blank strips; this makes sure the one character was
  // really drawn.
  EXPECT_FALSE(InkOf(**narrow).empty());

  // Code points are dropped whole: a column of Chinese never shows half a character.
  auto chinese = layout.columnsStrip(Context::Background(), {{"宫保鸡丁配米饭和例汤一份", 1, "", false}, {"", 1000, "", false}}, false);
  auto one = layout.columnsStrip(Context::Background(), {{"宫", 1, "", false}, {"", 1000, "", false}}, false);
  ASSERT_TRUE(chinese && *chinese && one && *one);
  EXPECT_EQ((*chinese)->pixels, (*one)->pixels);
}

TEST(Encoder, KeyValueLinesPutTheRightHalfAgainstTheRightMargin) {
  const GrayImage page = MustRender(Doc(R"({"type":"key_value","left":"Total","right":"12.50","bold":true})"));
  ASSERT_EQ(page.height, 24 + 44);
  // The page is split at its middle, 576 / 2 = 288, to measure the two halves of the line
  // separately.
  const Ink left = InkOf(page, 0, 0, 288, page.height);
  const Ink right = InkOf(page, 288, 0, 576, page.height);
  EXPECT_LE(left.minX, 19);
  EXPECT_GE(right.maxX, 576 - 16 - 3);
  EXPECT_LE(right.maxX, 576 - 16 + 1);  // bold adds one dot
}

TEST(Encoder, SeparatorsAreTwoRowsOfSolidOrDashedLineOrAGap) {
  PageLayout narrow(SharedText(), nullptr, 384);
  auto dashed = narrow.separatorStrip("dashed");
  ASSERT_TRUE(dashed && *dashed);
  const GrayImage& d = **dashed;
  ASSERT_EQ(d.height, 18);
  for (int y = 0; y < 18; ++y) {
    for (int x = 0; x < 384; ++x) {
      // Dashes follow the page's own 8 dot grid, not the start of the line. 16 / 8 = 2 is even, so
      // dots 16 to 23 are black, 24 to 31 white, and so on. 360 / 8 = 45 is odd, so the line ends
      // in a gap before the margin at 368.
      const bool ink = (y == 8 || y == 9) && x >= 16 && x < 368 && (x / 8) % 2 == 0;
      ASSERT_EQ(d.at(x, y), ink ? 0 : 255) << x << "," << y;
    }
  }
  // These six dots state both ends of the line as plain numbers, so a mistake in the formula above
  // could not hide a wrong strip.
  EXPECT_EQ(d.at(16, 8), 0);
  EXPECT_EQ(d.at(23, 8), 0);
  EXPECT_EQ(d.at(24, 8), 255);
  EXPECT_EQ(d.at(352, 9), 0);
  EXPECT_EQ(d.at(359, 9), 0);
  EXPECT_EQ(d.at(360, 9), 255);

  PageLayout wide(SharedText(), nullptr, 576);
  // Only the exact words "dashed" and "none" are special. Other styles, the empty one and "Dashed"
  // included, give a solid line.
  for (const std::string style : {"solid", "", "double", "Dashed"}) {
    auto solid = wide.separatorStrip(style);
    ASSERT_TRUE(solid && *solid);
    const Ink ink = InkOf(**solid);
    EXPECT_EQ(ink.minX, 16) << style;
    EXPECT_EQ(ink.maxX, 559) << style;
    EXPECT_EQ(ink.minY, 8) << style;
    EXPECT_EQ(ink.maxY, 9) << style;
    // The ink box alone would not notice holes in the line; counting the black dots does, two rows
    // of 544 each.
    EXPECT_EQ(std::count((*solid)->pixels.begin(), (*solid)->pixels.end(), 0), 2 * 544) << style;
  }
  auto gap = wide.separatorStrip("none");
  ASSERT_TRUE(gap && *gap);
  EXPECT_EQ((*gap)->height, 18);
  EXPECT_TRUE(AllWhite(**gap));
}

TEST(Qr, CodesFillTheirSquareWithAFourModuleQuietZone) {
  // Besides plain text, the data covers a NUL byte in the middle, digits alone and multi-byte
  // characters. The NUL string is built with its length, or it would end after the "a".
  for (const std::string& data :
       std::vector<std::string>{"https://www.calverin.com", std::string("a\0b", 3), "0123456789", "点单"}) {
    auto code = QrImage(data, 220);
    ASSERT_TRUE(code) << code.error().Message();
    ASSERT_EQ(code->width, 220);
    ASSERT_EQ(code->height, 220);
    const Ink ink = InkOf(*code);
    // The finder patterns sit in three corners just inside the quiet zone, so the ink is
    // a centred square.
    EXPECT_EQ(ink.minX, ink.minY);
    EXPECT_NEAR(ink.minX, 219 - ink.maxX, 1);
    EXPECT_NEAR(ink.maxY, ink.maxX, 1);
    // The quiet zone is 4 modules of 220 / (symbol + 8) pixels.
    const int modules = 220 * 4 / ink.minX;  // symbol + 8, up to rounding
    // The smallest QR symbol has 21 modules, 29 with the quiet zone. A left edge at 30 gives 880 /
    // 30 = 29 and passes; an edge at 31 would give 28.
    EXPECT_GE(modules, 21 + 8);
    // Only three corners are checked: the fourth has no finder pattern, and its colour depends on
    // the data.
    EXPECT_TRUE(code->at(ink.minX, ink.minY) == 0 && code->at(ink.maxX, ink.minY) == 0 &&
                code->at(ink.minX, ink.maxY) == 0);
    // Only black and white.
    EXPECT_TRUE(std::all_of(code->pixels.begin(), code->pixels.end(), [](uint8_t p) { return p == 0 || p == 255; }));
  }
  // Level M holds at most 2331 bytes and 5596 digits.
  EXPECT_TRUE(QrImage(std::string(2331, 'a'), 220));
  EXPECT_TRUE(QrImage(std::string(5596, '7'), 220));
  // One byte and one digit over the limits, then 4 MiB. The huge input must give the same error as
  // the one that barely fails.
  for (const std::string& data : {std::string(2332, 'a'), std::string(5597, '7'), std::string(4 << 20, 'x')}) {
    auto code = QrImage(data, 220);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().Message(), "content too long to encode");
  }
}

TEST(Encoder, QrBlocksAreCentred220DotCodes) {
  const GrayImage page = MustRender(Doc(R"({"type":"qr","data":"ORDER-1234"})"));
  // The code's strip is 220 dots plus 8 above and 8 below, so 236. The code itself starts at x =
  // (576 - 220) / 2 = 178 and y = 8 + 8 = 16.
  ASSERT_EQ(page.height, 24 + 236);
  auto code = QrImage("ORDER-1234", 220);
  ASSERT_TRUE(code);
  for (int y = 0; y < 220; ++y) {
    for (int x = 0; x < 220; ++x) {
      ASSERT_EQ(page.at(178 + x, 16 + y), code->at(x, y)) << x << "," << y;
    }
  }
  EXPECT_TRUE(InkOf(page, 0, 0, 178, page.height).empty());
  EXPECT_TRUE(InkOf(page, 398, 0, 576, page.height).empty());
}

TEST(Encoder, TheTestPageOn80mmIs420DotsHighWithTheQrAt178To398) {
  auto page = SharedEncoder().RenderTestPage("Counter", 80);
  ASSERT_TRUE(page) << page.error().Message();
  EXPECT_EQ(page->width, 576);
  ASSERT_EQ(page->height, 420);
  // Counted from the bottom, as the text above takes the rest: minus the 16 dot page margin, minus
  // the 236 dot strip, plus its 8 dot inner margin, gives row 176.
  const int qrTop = 420 - 16 - 236 + 8;
  const Ink qr = InkOf(*page, 0, qrTop, 576, qrTop + 220);
  EXPECT_GE(qr.minX, 178);
  EXPECT_LE(qr.maxX, 397);
  EXPECT_NEAR(qr.minX - 178, 397 - qr.maxX, 1);
  // Nothing beside the code.
  EXPECT_TRUE(InkOf(*page, 0, qrTop - 8, 178, 420).empty());
  EXPECT_TRUE(InkOf(*page, 398, qrTop - 8, 576, 420).empty());

  auto bytes = SharedEncoder().TestPage("Counter", 80);
  ASSERT_TRUE(bytes);
  // The test print must be exactly the page that RenderTestPage shows, encoded, so a preview
  // cannot differ from the paper.
  EXPECT_EQ(*bytes, EncodeRaster(*page));
  auto narrow = SharedEncoder().RenderTestPage("Counter", 58);
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->width, 384);
}

TEST(Encoder, PicturesAreScaledIntoTheirPlaceOverWhite) {
  Pictures().Serve("https://img.example/black.png", Solid(1000, 500, 0));
  // Black but fully transparent: it takes its place on the page and must leave it white.
  Pictures().Serve("https://img.example/clear.png", Solid(300, 100, 0, 0));
  Pictures().Serve("https://img.example/small.png", Solid(10, 5, 0));
  // Heights follow the pictures' proportions, such as 10x5 at 200 wide becoming 100 high. The
  // wanted width of 9999 is beyond the printable 544, so that picture falls back to its own width,
  // capped at 544.
  struct Case {
    std::string url;
    int64_t wanted;
    int x, width, height;
    bool ink;
  } cases[] = {
      {"https://img.example/black.png", 0, 16, 544, 272, true},
      {"https://img.example/black.png", 100, 238, 100, 50, true},
      {"https://img.example/black.png", 9999, 16, 544, 272, true},
      {"https://img.example/small.png", 0, 283, 10, 5, true},
      {"https://img.example/small.png", 200, 188, 200, 100, true},
      {"https://img.example/clear.png", 0, 138, 300, 100, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " " + std::to_string(c.wanted));
    const GrayImage page = MustRender(
        Doc(fmt::format(R"({{"type":"image","image_url":"{}","image_width_dots":{}}})", c.url, c.wanted)));
    ASSERT_EQ(page.height, 24 + c.height + 16);
    // A limit of 255 counts anything not pure white, so faint grey edges left by scaling would
    // widen the box and fail the checks below.
    const Ink ink = InkOf(page, 255);
    if (!c.ink) {
      EXPECT_TRUE(ink.empty());
      continue;
    }
    EXPECT_EQ(ink.minX, c.x);
    EXPECT_EQ(ink.maxX, c.x + c.width - 1);
    EXPECT_EQ(ink.minY, 16);
    EXPECT_EQ(ink.maxY, 16 + c.height - 1);
    // The box only proves the edges; this dot shows that the middle is black too.
    EXPECT_EQ(page.at(c.x + c.width / 2, 16 + c.height / 2), 0);
  }
}

TEST(Encoder, RgbaCompositingAndLuma) {
  // Half-transparent pure red over white, and opaque colours through the luma weights.
  RgbaImage picture(4, 1);
  // Alpha is straight, not premultiplied: the half-transparent red keeps its full 255, and its
  // grey is scaled by the alpha while compositing. Taken as premultiplied, the first dot would
  // come out near 76 + 127 = 203 instead of 165.
  const uint8_t colours[4][4] = {{255, 0, 0, 128}, {255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 0}};
  for (int x = 0; x < 4; ++x) std::copy_n(colours[x], 4, picture.at(x, 0));
  const GrayImage grey = FlattenOverWhite(picture);
  ASSERT_EQ(grey.width, 4);
  EXPECT_EQ(grey.at(0, 0), 165);  // 76 * 128/255 + 255 * 127/255
  EXPECT_EQ(grey.at(1, 0), 76);   // 0.299 * 255
  EXPECT_EQ(grey.at(2, 0), 150);  // 0.587 * 255
  EXPECT_EQ(grey.at(3, 0), 255);  // transparent
}

// The printer prints a dot or nothing: a picture's greys reach the paper as shares of dots.
// On a ramp from white to black, each column's share of printed dots follows the
// darkness the column has on the page before dithering; a column borrows and lends error
// to its neighbours, so a millimetre of columns (8 dots) follows it closer still.
TEST(Encoder, PictureGreysPrintAsSharesOfDots) {
  // Exactly the printable width, so the picture is not scaled and its column x lands on page
  // column 16 + x.
  constexpr int kWidth = 544;
  // With 400 rows, one dot is a quarter of a percent of a column, fine enough for the limits
  // below.
  constexpr int kHeight = 400;
  RgbaImage ramp(kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      // Integer steps from 255 at x = 0 down to 0 at x = 543, so both pure colours occur in the
      // ramp.
      const auto v = static_cast<uint8_t>(255 - 255 * x / (kWidth - 1));
      uint8_t* p = ramp.at(x, y);
      p[0] = p[1] = p[2] = v;
    }
  }
  Pictures().Serve("https://img.example/ramp.png", ramp);
  const std::string payload = Doc(R"({"type":"image","image_url":"https://img.example/ramp.png"})");
  const GrayImage page = MustRender(payload);
  ASSERT_EQ(page.height, 24 + kHeight + 16);
  // What the printer receives: every dot of the picture's rows, from the byte stream.
  auto bytes = SharedEncoder().Encode(Context::Background(), payload, 80);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(bytes->bytes, EncodeRaster(page));
  // The page holds nothing but this picture, so it must already be pure black and white when it is
  // encoded. Any grey left here would be cut by the printer's threshold instead of being dithered.
  for (uint8_t p : page.pixels) ASSERT_TRUE(p == 0 || p == 255) << int{p};

  std::vector<double> share(kWidth), darkness(kWidth);
  for (int x = 0; x < kWidth; ++x) {
    int dots = 0;
    // Skips the 8 dots of page margin and the picture's own 8, and the 16 dots at the left, so
    // that only the picture is counted.
    for (int y = 16; y < 16 + kHeight; ++y) dots += page.at(16 + x, y) < 160 ? 1 : 0;
    share[x] = static_cast<double>(dots) / kHeight;
    darkness[x] = (255 - ramp.at(x, 0)[0]) / 255.0;
  }
  double worstColumn = 0, worstMillimetre = 0, total = 0;
  int worstAt = 0;
  for (int x = 0; x < kWidth; ++x) {
    const double off = std::abs(share[x] - darkness[x]);
    total += off;
    if (off > worstColumn) {
      worstColumn = off;
      worstAt = x;
    }
    // Windows that would run past the last column are skipped. The sums are taken before the
    // difference, so an excess in one column makes up for a shortage in its neighbour.
    if (x + 8 <= kWidth) {
      double s = 0, d = 0;
      for (int j = x; j < x + 8; ++j) {
        s += share[j];
        d += darkness[j];
      }
      worstMillimetre = std::max(worstMillimetre, std::abs(s - d) / 8);
    }
  }
  // The figures, for the record: --gtest_output=xml:FILE writes them out.
  RecordProperty("worst_column_percent", fmt::format("{:.2f}", 100 * worstColumn));
  RecordProperty("worst_millimetre_percent", fmt::format("{:.2f}", 100 * worstMillimetre));
  RecordProperty("mean_column_percent", fmt::format("{:.2f}", 100 * total / kWidth));
  // Five percent of a column is 20 of its 400 dots. A window of 8 columns has 3200 dots, where the
  // 1.5 percent limit allows 48.
  EXPECT_LE(worstColumn, 0.05) << "column " << worstAt << ": " << share[worstAt] << " of dots for darkness "
                               << darkness[worstAt];
  EXPECT_LE(worstMillimetre, 0.015);
  EXPECT_LE(total / kWidth, 0.015);
  // The ends stay as they are: white prints nothing, black every dot.
  EXPECT_EQ(share[0], 0.0);
  EXPECT_EQ(share[kWidth - 1], 1.0);
}

// Characters that no font has print as the missing-glyph box and are counted, wherever
// they are drawn; the page still renders.
TEST(Encoder, CharactersWithoutAGlyphAreCounted) {
  // The escapes stay escapes in the raw strings, and the JSON decoder joins each pair into one
  // code point, U+10FFFD. A pair counts once, also in bold. The last row expects 2 and not 3,
  // because the QR data is encoded and never drawn as text.
  const struct {
    std::string blocks;
    size_t missing;
  } cases[] = {
      {R"({"type":"text","text":"Soup 3.50"})", 0},
      {R"({"type":"text","text":"Soup \udbff\udffd\udbff\udffd","bold":true})", 2},
      {R"({"type":"columns","columns":[{"text":"\udbff\udffd"},{"text":"1.00","align":"right"}]},)"
       R"({"type":"item","text":"Tea","details":["\udbff\udffd"]})", 2},
      {R"({"type":"key_value","left":"\udbff\udffd","right":"\udbff\udffd"},{"type":"qr","data":"\udbff\udffd"})", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocks);
    auto bytes = SharedEncoder().Encode(Context::Background(), Doc(c.blocks), 80);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    EXPECT_EQ(bytes->missingGlyphs, c.missing);
  }
}

// Only pictures are dithered: text, separators and QR codes keep the threshold's sharp
// edges, and a picture's dots never stray outside its place.
TEST(Encoder, OnlyPicturesAreDithered) {
  Pictures().Serve("https://img.example/grey.png", Solid(100, 40, 200));
  const GrayImage page = MustRender(Doc(R"({"type":"text","text":"Total 12.50","size":"large"},)"
                                        R"({"type":"image","image_url":"https://img.example/grey.png"},)"
                                        R"({"type":"qr","data":"https://example.com/1"})"));
  // A large text strip has 46 + 8 = 54 rows. After the 8 dot page margin and the picture's own 8,
  // the picture starts at row 70.
  const int textRows = 46 + 8, pictureTop = 8 + textRows + 8;
  // Antialiased text keeps its greys for the printer's threshold.
  const GrayImage text = Rows(page, 8, textRows);
  EXPECT_TRUE(std::any_of(text.pixels.begin(), text.pixels.end(), [](uint8_t p) { return p > 0 && p < 255; }));
  // The region takes in the picture's margins above and below and the full page width, so a dot
  // spilled outside the place would enlarge the box. The place itself is dots 238 to 337, from
  // (576 - 100) / 2.
  const Ink dots = InkOf(page, 0, pictureTop - 8, page.width, pictureTop + 40 + 8);
  EXPECT_GE(dots.minX, 238);
  EXPECT_LE(dots.maxX, 337);
  EXPECT_GE(dots.minY, pictureTop);
  EXPECT_LE(dots.maxY, pictureTop + 39);
  int printed = 0;
  for (int y = pictureTop; y < pictureTop + 40; ++y) {
    for (int x = 238; x < 338; ++x) printed += page.at(x, y) == 0 ? 1 : 0;
  }
  // Grey 200 is 55 / 255 dark, about 21.6 percent, or some 863 of the 4000 dots. The tolerance of
  // 0.01 is 40 dots.
  EXPECT_NEAR(printed / 4000.0, 55.0 / 255.0, 0.01);  // grey 200
  // The QR code is the encoder's own black and white.
  auto code = QrImage("https://example.com/1", layout::kQrSize);
  ASSERT_TRUE(code.has_value());
  // Below the picture's 40 rows come its lower margin and the upper margin of the QR strip, 8 dots
  // each, which gives row 126.
  const int qrTop = pictureTop + 40 + 8 + 8;
  for (int y = 0; y < layout::kQrSize; y += 7) {
    for (int x = 0; x < layout::kQrSize; x += 7) ASSERT_EQ(page.at(178 + x, qrTop + y), code->at(x, y));
  }
}

// ---- bounded work ---------------------------------------------------------------------------

TEST(Encoder, HostileDocumentsFailAsTooLongAfterBoundedWork) {
  // Encodes the text as a JSON string, quotes included. Without it the raw tabs and line feeds
  // would make the document fail in decoding, before any layout.
  auto quoted = [](const std::string& s) { return json::Encode(json::Value(s)); };
  std::string words;
  while (words.size() < (4u << 20)) words += "lorem ipsum dolor ";
  std::string arabic;
  while (arabic.size() < (4u << 20)) arabic += "مرحبا بالعالم ";
  std::string feeds;
  while (feeds.size() < (4u << 20)) feeds += "a\n";
  std::string zeroWidth;
  // 800000 characters of three bytes each that add no width, so the width limit alone would never
  // end the line.
  for (int i = 0; i < 800000; ++i) zeroWidth += "\u200b";
  std::string details;
  // At 37 dots per detail, 3000 of them come to 111000 dots, far beyond the page. The text is a
  // bare list; the brackets are added where it is used.
  for (int i = 0; i < 3000; ++i) details += (i ? ",\"x\"" : "\"x\"");
  std::string separators;
  // 1200 separators of 18 dots are 21600, over the 20000 dots a page may have.
  for (int i = 0; i < 1200; ++i) separators += (i ? ",{\"type\":\"separator\"}" : "{\"type\":\"separator\"}");
  // Small to decode but tall on paper: enlarged to 544 dots wide it would be 27200 high.
  Pictures().Serve("https://img.example/tall.png", Solid(2, 100, 0));

  const std::string cases[] = {
      Doc(R"({"type":"text","text":)" + quoted(words) + "}"),
      Doc(R"({"type":"text","text":)" + quoted(arabic) + "}"),
      Doc(R"({"type":"text","text":)" + quoted(feeds) + "}"),
      Doc(R"({"type":"text","text":)" + quoted(std::string(4 << 20, 'w')) + "}"),
      Doc(R"({"type":"text","size":"xlarge","text":)" + quoted("x" + std::string(1 << 20, '\t') + "x") + "}"),
      // Zero-width characters: any number fits on a line, which is cut after 2048 of them.
      Doc(R"({"type":"text","size":"xlarge","text":)" + quoted("x" + zeroWidth + "x") + "}"),
      Doc(R"({"type":"item","text":"Soup","details":[)" + details + "]}"),
      Doc(separators),
      Doc(R"({"type":"image","image_url":"https://img.example/tall.png","image_width_dots":544})"),
  };
  for (const auto& doc : cases) {
    // The message shows the first 100 characters only, as several of these documents are megabytes
    // long.
    EXPECT_EQ(RenderError(doc), "print document is too long") << doc.substr(0, 100);
  }
}

TEST(Encoder, PicturesAreFetchedOnlyWhileThePageHasRoomAndAtMost64PerDocument) {
  Pictures().Serve("https://img.example/dot.png", Solid(1, 1, 0));
  const std::string dot = R"({"type":"image","image_url":"https://img.example/dot.png","image_width_dots":1})";
  // Joins n copies of the block with commas, ready to be passed to Doc.
  auto dots = [&](int n) {
    std::string blocks;
    for (int i = 0; i < n; ++i) blocks += (i ? "," : "") + dot;
    return blocks;
  };
  int before = Pictures().Calls();
  // Each strip is 1 + 16 = 17 dots, so 64 of them make a page of 1112. Room is no issue, and the
  // failure of the 65th below can only come from the limit on pictures.
  EXPECT_EQ(MustRender(Doc(dots(64))).height, 24 + 64 * 17);
  EXPECT_EQ(Pictures().Calls() - before, 64);
  before = Pictures().Calls();
  EXPECT_EQ(RenderError(Doc(dots(65))), "print document has too many images");
  // Still 64: the limit is applied before the 65th picture is fetched, not after.
  EXPECT_EQ(Pictures().Calls() - before, 64);

  // 554 lines and a separator leave 6 rows, too few for the smallest picture strip (17):
  // the picture is not fetched.
  std::string lines = "x";
  // The doubled backslash leaves a JSON escape in the payload, which the decoder turns into a line
  // feed. Starting from one "x", the loop ends with 554 lines.
  for (int i = 1; i < 554; ++i) lines += "\\nx";
  before = Pictures().Calls();
  // The text brings the page to 19976 dots and the separator to 19994, which leaves 6 of 20000.
  EXPECT_EQ(RenderError(Doc(R"({"type":"text","text":")" + lines + R"("},{"type":"separator"},)" + dot)),
            "print document is too long");
  EXPECT_EQ(Pictures().Calls(), before);
}

// Decodes one encoded picture on the caller's thread, as the secure fetcher does, after
// ending the job's context.
class CancellingDecoder final : public ImageFetcher {
 public:
  CancellingDecoder(std::string bytes, CancelFunc cancel) : bytes_(std::move(bytes)), cancel_(std::move(cancel)) {}
  // The context is still alive when the layout calls in, so a check made before the fetch passes.
  // It is cancelled here, and DecodeImage gets nothing but the bytes, so the cancellation is not
  // handed to it as an argument.
  Result<RgbaImage> Fetch(const Context&, std::string_view) override {
    cancel_();
    return DecodeImage(calverin::testing::Bytes(bytes_));
  }

 private:
  std::string bytes_;
  CancelFunc cancel_;
};

TEST(Encoder, PicturesAreDecodedUnderTheJobsContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  CancellingDecoder fetcher(calverin::testing::LargeGrayPNG(400, 300), cancel);
  // The layout is given a plain pointer, so the fetcher is declared first and outlives it.
  PageLayout layout(SharedText(), &fetcher, 576);
  model::PrintBlock image;
  image.type = "image";
  image.imageURL = "https://img.example/logo.png";
  std::vector<GrayImage> strips;
  auto drawn = layout.renderBlock(ctx, image, strips);
  ASSERT_FALSE(drawn);
  // The prefix tells that the cancellation surfaced while the picture was being obtained, unlike
  // the bare message of a job cancelled before it starts.
  EXPECT_EQ(drawn.error().Message(), "fetch receipt image: context canceled");
  EXPECT_TRUE(IsCancelled(drawn.error()));
}

TEST(Encoder, ABlockOfManyColumnsStopsWhenTheJobEnds) {
  std::vector<model::PrintColumn> columns;
  // Far more columns than the 544 printable dots, so the equal shares round down to 0. Such
  // columns still draw one character each, which makes this a lot of work for a single block.
  for (int i = 0; i < 3400; ++i) columns.push_back({fmt::format("column {} of a very long line", i), 1, "", false});
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  PageLayout layout(SharedText(), nullptr, 576);
  // Calls the strip directly, so a check made only between blocks would not be enough to pass.
  auto strip = layout.columnsStrip(ctx, columns, false);
  ASSERT_FALSE(strip);
  EXPECT_EQ(strip.error().Message(), "context canceled");
}

TEST(Encoder, PagesUpToTheLimitRender) {
  // 554 lines of 36 dots: 24 + 554 * 36 + 8 = 19976 dots; one line more is too many.
  std::string lines = "x";
  for (int i = 1; i < 554; ++i) lines += "\\nx";
  const GrayImage page = MustRender(Doc(R"({"type":"text","text":")" + lines + R"("})"));
  EXPECT_EQ(page.height, 19976);
  // One more line would make 20012 dots, past the limit of 20000.
  EXPECT_EQ(RenderError(Doc(R"({"type":"text","text":")" + lines + R"(\nx"})")), "print document is too long");

  // A huge column text is cut to what fits without measuring all of it.
  const GrayImage column =
      MustRender(Doc(R"({"type":"columns","columns":[{"text":")" + std::string(1 << 20, 'm') + R"("}]})"));
  EXPECT_EQ(column.height, 24 + 44);
}

TEST(LayoutWrap, LongParagraphsWrapInWindowsToTheSameLines) {
  TextRenderer& text = SharedText();
  std::string paragraph;
  // Builds a little over 3000 characters of mixed words and numbers. Every ninth item adds a long
  // word without spaces, so that breaks inside a word are covered along with breaks at spaces.
  for (int i = 0; paragraph.size() < 3000; ++i) {
    paragraph += fmt::format("item{} costs {}.{:02} ", i, i * 7 % 40, i * 13 % 100);
    if (i % 9 == 0) paragraph += "Verylongwordwithoutanyspacesthatmustbebrokeninside ";
  }
  // Adds what separates paragraphs: an empty line, a line of spaces and a short last line.
  const std::string mixed = paragraph + "\n\n   \n" + paragraph.substr(0, 700) + "\nend";
  for (const std::string& s : {paragraph, mixed}) {
    for (float size : {21.0f, 26.0f, 44.0f}) {
      // Wrapping the whole text in one go is the reference. WrapBounded must find the same breaks,
      // and its limit of 100000 lines is too high to play a part here.
      const auto expected = text.Wrap(s, 544, size);
      auto got = layout::WrapBounded(text, s, 544, size, 100000);
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected) << size;
    }
  }
  // With room for 10 lines only, the same paragraph must fail with the message used for a page
  // that is too long.
  auto limited = layout::WrapBounded(text, paragraph, 544, 26, 10);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().Message(), "print document is too long");
}

// ---- concurrency ----------------------------------------------------------------------------

TEST(Encoder, ConcurrentCallsGiveTheSameBytes) {
  Pictures().Serve("https://img.example/logo.png", TestPicture(240, 120));
  const std::string doc = Doc(R"({"type":"image","image_url":"https://img.example/logo.png"},
      {"type":"text","text":"Table 12 · 桌 12","align":"center","size":"large","bold":true},
      {"type":"item","columns":[{"text":"2x"},{"text":"Dumplings 饺子","width":4},{"text":"12.00","align":"right","width":2}],"details":["spicy"]},
      {"type":"separator","text":"dashed"},{"type":"qr","data":"https://order.example/1234"})");
  // Made before the threads start, so each of their results is compared with one produced without
  // competition.
  auto reference = SharedEncoder().Encode(Context::Background(), doc, 80);
  ASSERT_TRUE(reference) << reference.error().Message();
  auto testPage = SharedEncoder().TestPage("Bar", 80);
  ASSERT_TRUE(testPage) << testPage.error().Message();
  // Four job workers and a test print at once, as in the service.
  std::vector<int> mismatches(5, 0);
  {
    // The jthreads join when this vector leaves the inner block, so all the counts are final
    // before they are compared below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 5; ++t) {
      // t is copied because the loop goes on changing it while the thread runs. Each thread writes
      // to its own slot of mismatches, so the counters need no lock.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          // The last thread prints test pages while the other four encode the document, so both
          // entry points use the shared renderer at the same time.
          if (t == 4) {
            auto got = SharedEncoder().TestPage("Bar", 80);
            if (!got || *got != *testPage) ++mismatches[t];
          } else {
            auto got = SharedEncoder().Encode(Context::Background(), doc, 80);
            if (!got || got->bytes != reference->bytes) ++mismatches[t];
          }
        }
      });
    }
  }
  EXPECT_EQ(mismatches, std::vector<int>(5, 0));
}

}  // namespace
}  // namespace calverin::render
