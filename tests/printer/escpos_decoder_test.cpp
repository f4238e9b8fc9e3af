// The virtual printer's stream decoder and its PNG pages.
#include "escpos_decoder.h"

#include <gtest/gtest.h>

#include "page_png.h"
#include "render/escpos.h"
#include "support/temp_dir.h"

namespace calverin::escpos {
namespace {

// Takes int so that values above 0x7F can stand in braces without a narrowing error; the cast
// keeps the low eight bits. Zero bytes are stored like any other, which a plain string literal
// would end at.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

// The page as rows of '#' (dot) and '.' (no dot), for compact expectations.
std::vector<std::string> Rows(const Bitmap& page) {
  // A page of height 0 gives an empty vector, so the cases that draw nothing can expect {}.
  std::vector<std::string> rows;
  for (int y = 0; y < page.height; ++y) {
    std::string row;
    for (int x = 0; x < page.width; ++x) row += page.dot(x, y) ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// The pattern depends on the coordinates alone, so a failure repeats exactly, and its grays fall
// on both sides of the black limit.
render::GrayImage TestPage(int width, int height) {
  render::GrayImage page(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      page.at(x, y) = static_cast<uint8_t>((x * 7 + y * 13 + (x * y) % 11) % 256);
    }
  }
  // These two pixels pin the limit itself: 159 must come back as a dot and 160 as white.
  page.at(0, 0) = 159;
  page.at(1, 0) = 160;
  return page;
}

TEST(EscposDecoder, ReadsBackWhatTheEncoderWrote) {
  const auto page = TestPage(576, 300);
  const std::string stream = render::EncodeRaster(page);
  const DecodedJob job = Decode(stream);
  EXPECT_EQ(job.problem, "");
  EXPECT_EQ(job.decodedBytes, stream.size());
  EXPECT_EQ(job.resets, 1);
  // The 300 rows travel in two bands, so the dot comparison below also proves that the bands join
  // without a gap or an overlap.
  EXPECT_EQ(job.bands, 2);
  // Four lines are fed, yet the height stays 300: a feed that only leads to the cut adds no rows.
  EXPECT_EQ(job.feedLines, 4);
  EXPECT_EQ(job.cuts, 1);
  // The sizes must match before the loop, which reads the decoded page at the original's
  // coordinates.
  ASSERT_EQ(job.page.width, 576);
  ASSERT_EQ(job.page.height, 300);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      ASSERT_EQ(job.page.dot(x, y), page.at(x, y) < 160) << x << "," << y;
    }
  }
}

// A raster header is 1D 76 30, the mode, then the bytes per row and the row count, each low byte
// first. In the first case 2 0 1 0 means 16 dots by one row, and FF 81 reads high bit first as
// "########" and "#......#". The second band is 8 dots wide, so A0 becomes "#.#....." plus eight
// white dots.
TEST(EscposDecoder, ComposesBandsFeedsAndCuts) {
  struct Case {
    std::string name;
    std::string stream;
    // In the doubling case mode 3 turns C1, "##.....#", into "####..........##" on two rows, while
    // mode 31 doubles only the width, so 80 becomes one row with two dots.
    std::vector<std::string> rows;
    // Two of the four cut forms carry an extra byte, 10 and 00. It has to be consumed with the
    // cut, or it would be read as the next command.
    int cuts;
  } cases[] = {
      {"bands of different widths are padded white on the right",
       Bytes({0x1D, 0x76, 0x30, 0, 2, 0, 1, 0, 0xFF, 0x81, 0x1D, 0x76, 0x30, 0, 1, 0, 2, 0, 0xA0, 0x01}),
       {"#########......#", "#.#.............", ".......#........"},
       0},
      {"a feed between bands is white space, a feed before the cut is not",
       Bytes({0x1D, 0x76, 0x30, 0, 1, 0, 1, 0, 0x80, 0x0A, 0x1D, 0x76, 0x30, 0, 1, 0, 1, 0, 0x01,
              0x1B, 0x64, 0x05, 0x1D, 0x56, 0x00}),
       {}, 1},
      {"double width and double height",
       Bytes({0x1D, 0x76, 0x30, 3, 1, 0, 1, 0, 0xC1, 0x1D, 0x76, 0x30, 0x31, 1, 0, 1, 0, 0x80}),
       {"####..........##", "####..........##", "##.............."},
       0},
      {"every cut form", Bytes({0x1D, 0x56, 0x00, 0x1D, 0x56, 0x31, 0x1D, 0x56, 0x41, 0x10, 0x1D, 0x56, 0x68, 0x00}),
       {}, 4},
      {"empty bands draw nothing", Bytes({0x1D, 0x76, 0x30, 0, 0, 0, 5, 0, 0x1D, 0x76, 0x30, 0, 4, 0, 0, 0}), {}, 0},
  };
  // The expectation with the fed lines is easier to build than to spell.
  cases[1].rows.push_back("#.......");
  // One 0A is kLineDots white rows, so this page has 1 + kLineDots + 1 rows. The five lines fed
  // before the cut add none.
  for (int i = 0; i < kLineDots; ++i) cases[1].rows.push_back("........");
  cases[1].rows.push_back(".......#");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedJob job = Decode(c.stream);
    EXPECT_EQ(job.problem, "");
    // An empty problem is not enough: the count shows that the decoder went through to the last
    // byte.
    EXPECT_EQ(job.decodedBytes, c.stream.size());
    EXPECT_EQ(Rows(job.page), c.rows);
    EXPECT_EQ(job.cuts, c.cuts);
  }
}

TEST(EscposDecoder, ReportsWhatItCannotReadAndKeepsWhatCameBefore) {
  // Eight header bytes and one data byte, so whatever follows starts at byte 9, the offset in each
  // message.
  const std::string band = Bytes({0x1D, 0x76, 0x30, 0, 1, 0, 1, 0, 0xF0});
  struct Case {
    std::string stream;
    std::string problem;
    // Counts only the commands read in full. It stays 9 even for the cut-short band whose first
    // rows are drawn.
    size_t decoded;
    // The last case declares three rows of one byte but brings two, so the page has 1 + 2 = 3
    // rows.
    int height;
  } cases[] = {
      {band + Bytes({0x1B, 0x74, 0x10}), "unknown command 1B 74 at byte 9", 9, 1},
      {band + "Total", "unknown command 54 at byte 9", 9, 1},
      {band + Bytes({0x1D, 0x21, 0x11}), "unknown command 1D 21 at byte 9", 9, 1},
      {band + Bytes({0x1B}), "truncated command 1B at byte 9: the stream ends inside it", 9, 1},
      {band + Bytes({0x1D, 0x76}), "truncated command 1D 76 at byte 9: the stream ends inside it", 9, 1},
      {band + Bytes({0x1B, 0x64}), "truncated command 1B 64 at byte 9: the stream ends inside it", 9, 1},
      {band + Bytes({0x1D, 0x56, 0x42}), "truncated command 1D 56 42 at byte 9: the stream ends inside it", 9, 1},
      {band + Bytes({0x1D, 0x76, 0x30, 0, 1, 0}),
       "truncated command 1D 76 30 00 01 00 at byte 9: the stream ends inside it", 9, 1},
      {band + Bytes({0x1D, 0x56, 0x07}), "unsupported cut mode 7 in 1D 56 07 at byte 9", 9, 1},
      {band + Bytes({0x1D, 0x76, 0x30, 0x05, 1, 0, 1, 0, 0xFF}),
       "unsupported raster mode 5 in 1D 76 30 05 01 00 01 00 at byte 9", 9, 1},
      // The complete rows of a band cut short are still drawn.
      {band + Bytes({0x1D, 0x76, 0x30, 0, 1, 0, 3, 0, 0x0F, 0x0F}),
       "truncated raster band 1D 76 30 00 01 00 03 00 at byte 9: 2 of 3 data bytes", 9, 3},
  };
  for (const auto& c : cases) {
    const DecodedJob job = Decode(c.stream);
    EXPECT_EQ(job.problem, c.problem);
    EXPECT_EQ(job.decodedBytes, c.decoded) << c.problem;
    EXPECT_EQ(job.page.height, c.height) << c.problem;
    // Guards the [0] below, which would read past the end on an empty page.
    ASSERT_GE(job.page.height, 1);
    EXPECT_EQ(Rows(job.page)[0], "####....") << c.problem;
  }
}

TEST(EscposDecoder, RefusesPagesBeyondTheLimit) {
  // 65535 bytes per row at double width and height: 64 rows are 134 million dots.
  std::string stream = Bytes({0x1D, 0x76, 0x30, 3, 0xFF, 0xFF, 0x40, 0x00});
  // All 65535 * 64 = 4,194,240 data bytes are present, so the band is not truncated and only its
  // size can be refused: 1,048,560 dots by 128 rows.
  stream.append(size_t{0xFFFF} * 0x40, '\0');
  const DecodedJob job = Decode(stream);
  EXPECT_EQ(job.problem, fmt::format("page larger than {} dots: raster from byte 0 on is not drawn", kMaxPageDots));
  EXPECT_EQ(job.page.height, 0);
}

TEST(PagePng, WritesDotsBlackAndReadsThemBack) {
  calverin::testing::TempDir dir;
  // The second row is the exact inverse of the first, so each column holds one black and one white
  // pixel and swapped colours or rows would show.
  const DecodedJob job = Decode(Bytes({0x1D, 0x76, 0x30, 0, 2, 0, 2, 0, 0x80, 0x01, 0x7F, 0xFE}));
  const auto path = dir.path() / "page.png";
  ASSERT_TRUE(WritePagePng(path, job.page));
  // A finished write must not leave the partial file beside the page.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "page.png.partial"));
  auto read = ReadGrayPng(path);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->width, 16);
  ASSERT_EQ(read->height, 2);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 16; ++x) {
      // Pixels are one byte each, row after row, so row 1 starts at index 16.
      EXPECT_EQ(read->pixels[y * 16 + x], job.page.dot(x, y) ? 0 : 255) << x << "," << y;
    }
  }
  EXPECT_EQ(WritePagePng(dir.path() / "empty.png", Bitmap{}).error().Message(), "page is empty");
  EXPECT_FALSE(ReadGrayPng(dir.path() / "missing.png"));
}

}  // namespace
}  // namespace calverin::escpos
