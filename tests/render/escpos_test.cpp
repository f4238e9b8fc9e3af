#include <gtest/gtest.h>

#include <fmt/format.h>

#include "render/escpos.h"

namespace calverin::render {
namespace {

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

TEST(EncodeRaster, FramesBandsOfAtMost256Rows) {
  struct Case {
    int w, h;
    std::vector<std::string> headers;  // band headers in order
  } cases[] = {
      {576, 300, {"1D 76 30 00 48 00 00 01", "1D 76 30 00 48 00 2C 00"}},
      {384, 256, {"1D 76 30 00 30 00 00 01"}},
      {384, 257, {"1D 76 30 00 30 00 00 01", "1D 76 30 00 30 00 01 00"}},
      {576, 24, {"1D 76 30 00 48 00 18 00"}},
  };
  for (const auto& c : cases) {
    const std::string out = EncodeRaster(GrayImage(c.w, c.h));
    const size_t x = (c.w + 7) / 8;
    ASSERT_EQ(out.size(), 2 + c.headers.size() * 8 + x * c.h + 7) << c.w << "x" << c.h;
    EXPECT_EQ(Hex(out.substr(0, 2)), "1B 40");
    EXPECT_EQ(Hex(out.substr(out.size() - 7)), "1B 64 04 1D 56 42 00");
    size_t pos = 2;
    for (size_t b = 0; b < c.headers.size(); ++b) {
      EXPECT_EQ(Hex(out.substr(pos, 8)), c.headers[b]);
      const int rows = std::min(256, c.h - static_cast<int>(b) * 256);
      pos += 8 + x * rows;
    }
  }
  // The documented size of a 576 x 300 page.
  EXPECT_EQ(EncodeRaster(GrayImage(576, 300)).size(), 21625u);
}

TEST(EncodeRaster, PacksDotsMostSignificantBitFirstBelowThreshold) {
  GrayImage page(10, 1);  // 10 wide: the second byte has 6 pad bits
  page.at(0, 0) = 0;
  page.at(1, 0) = 159;  // prints
  page.at(2, 0) = 160;  // does not
  page.at(7, 0) = 10;
  page.at(9, 0) = 0;
  const std::string out = EncodeRaster(page);
  ASSERT_EQ(out.size(), 2 + 8 + 2 + 7u);
  EXPECT_EQ(static_cast<uint8_t>(out[10]), 0b11000001);
  EXPECT_EQ(static_cast<uint8_t>(out[11]), 0b01000000);

  const std::string white = EncodeRaster(GrayImage(576, 40));
  EXPECT_EQ(white.find_first_not_of('\0', 10), white.size() - 7);
}

TEST(EncodeRaster, EveryGreyValuePacksRightInEveryBitPosition) {
  // Row y, column x holds grey (y + 37x) mod 256: every value in every position of a byte.
  GrayImage page(64, 256);
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 64; ++x) page.at(x, y) = static_cast<uint8_t>((y + 37 * x) % 256);
  }
  const std::string out = EncodeRaster(page);
  for (int y = 0; y < 256; ++y) {
    for (int j = 0; j < 8; ++j) {
      unsigned want = 0;
      for (int k = 0; k < 8; ++k) want |= (page.at(8 * j + k, y) < 160 ? 0x80u : 0u) >> k;
      ASSERT_EQ(static_cast<uint8_t>(out[10 + y * 8 + j]), want) << "row " << y << " byte " << j;
    }
  }
}

// The encoder reads the layout's strips where they are; the bytes are those of the page
// they make, across band boundaries and with a width that is not a multiple of 8.
TEST(EncodeRaster, StripsBetweenMarginsEncodeAsTheWholePage) {
  StripedPage striped;
  striped.width = 100;
  striped.topMargin = 8;
  striped.bottomMargin = 16;
  uint32_t seed = 1;
  for (int height : {44, 300, 1, 18, 250, 36}) {
    GrayImage strip(100, height, 255);
    for (auto& p : strip.pixels) {
      seed = seed * 1103515245u + 12345u;
      p = static_cast<uint8_t>((seed >> 16) % 3 == 0 ? (seed >> 8) & 0xFF : 255);
    }
    striped.strips.push_back(std::move(strip));
  }
  const GrayImage page = striped.flatten();
  ASSERT_EQ(page.height, 8 + 44 + 300 + 1 + 18 + 250 + 36 + 16);
  EXPECT_EQ(EncodeRaster(striped), EncodeRaster(page));
}

}  // namespace
}  // namespace calverin::render
