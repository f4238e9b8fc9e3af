/*
 * Checks that PNG, JPEG and TIFF data become RGBA pixels with the right colours, and that other or
 * broken data ends in an error with a known message. Pictures are built in memory by the fixture
 * helpers, then passed to DecodeImage as bytes; the header reader and the size check are also
 * tested by themselves. Further tests hold the decoder to its limits: the pixel cap, the work
 * budgets for a picture and a document, and no partial result from cut data. The last test damages
 * valid files at random, with a fixed seed.
 */
#include "render/image_decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "render/image_fixtures.h"

namespace calverin::render {
namespace {

using ::calverin::testing::Bytes;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Asserts the four quadrant colours (red, green, blue, white) within a tolerance.
void ExpectQuadrants(const RgbaImage& img, int tolerance) {
  // One probe at the middle of each quadrant, away from the colour borders that JPEG blurs. For a
  // 40 x 24 picture they are (10, 6), (30, 6), (10, 18) and (30, 18).
  const struct {
    int x, y;
    uint8_t r, g, b;
  } probes[] = {{img.width / 4, img.height / 4, 255, 0, 0},
                {3 * img.width / 4, img.height / 4, 0, 255, 0},
                {img.width / 4, 3 * img.height / 4, 0, 0, 255},
                {3 * img.width / 4, 3 * img.height / 4, 255, 255, 255}};
  for (const auto& p : probes) {
    const uint8_t* px = img.at(p.x, p.y);
    EXPECT_NEAR(px[0], p.r, tolerance) << "at " << p.x << "," << p.y;
    EXPECT_NEAR(px[1], p.g, tolerance) << "at " << p.x << "," << p.y;
    EXPECT_NEAR(px[2], p.b, tolerance) << "at " << p.x << "," << p.y;
    // Alpha gets no tolerance: the quadrants are opaque, and even a lossy JPEG, which stores no
    // alpha, must come out as exactly 255.
    EXPECT_EQ(px[3], 255);
  }
}

// The tolerance is the largest difference allowed per colour channel: 0 for the PNG and TIFF
// cases, which must come back exact, and 12 for JPEG, which is lossy.
struct ColourCase {
  const char* name;
  std::string data;
  int tolerance;
};

TEST(ImageDecodeTest, DecodesEveryColourModelToRgba) {
  const RgbaImage src = testing::Quadrants(40, 24);
  const ColourCase cases[] = {
      {"png rgba", testing::MakePNG(src, testing::PngKind::kRGBA), 0},
      {"png rgb", testing::MakePNG(src, testing::PngKind::kRGB), 0},
      {"png palette", testing::MakePNG(src, testing::PngKind::kPalette), 0},
      {"png 16-bit", testing::MakePNG(src, testing::PngKind::kRGBA16), 0},
      {"jpeg rgb", testing::MakeJPEG(src, testing::JpegKind::kRGB), 12},
      {"jpeg progressive", testing::MakeJPEG(src, testing::JpegKind::kProgressive), 12},
      {"jpeg adobe cmyk", testing::MakeJPEG(src, testing::JpegKind::kCMYK), 12},
      {"tiff rgb", testing::MakeTIFF(src, testing::TiffKind::kRGB), 0},
      {"tiff big-endian", testing::MakeTIFF(src, testing::TiffKind::kBigEndian), 0},
      {"tiff palette", testing::MakeTIFF(src, testing::TiffKind::kPalette), 0},
      {"tiff cmyk", testing::MakeTIFF(src, testing::TiffKind::kCMYK), 0},
      {"tiff deflate tiled", testing::MakeTIFF(src, testing::TiffKind::kDeflateTiled), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodeImage(Bytes(c.data));
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(img->width, 40);
    EXPECT_EQ(img->height, 24);
    // Four bytes for each pixel and no padding between rows: 3,840 bytes here.
    EXPECT_EQ(img->pixels.size(), 40u * 24u * 4u);
    ExpectQuadrants(*img, c.tolerance);
  }
}

// The source has an opaque row 0 and a row 1 whose alpha changes with x, so one picture tests grey
// levels and transparency. At x = 5 the grey is 160 and the alpha in row 1 is 144.
TEST(ImageDecodeTest, GreyAndAlphaKeepTheirValues) {
  RgbaImage src(8, 2);
  for (int x = 0; x < 8; ++x) {
    for (int y = 0; y < 2; ++y) {
      uint8_t* p = src.at(x, y);
      p[0] = p[1] = p[2] = static_cast<uint8_t>(x * 32);
      p[3] = y == 0 ? 255 : static_cast<uint8_t>(64 + x * 16);
    }
  }
  for (auto kind : {testing::PngKind::kGray, testing::PngKind::kGrayAlpha}) {
    auto img = DecodeImage(Bytes(testing::MakePNG(src, kind)));
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    for (int x = 0; x < 8; ++x) {
      EXPECT_EQ(img->at(x, 0)[0], x * 32);
      EXPECT_EQ(img->at(x, 0)[2], x * 32);
      // A plain grey PNG has no alpha channel, so the source's transparency is lost on writing and
      // the decoder must fill in 255.
      EXPECT_EQ(img->at(x, 1)[3], kind == testing::PngKind::kGray ? 255 : 64 + x * 16);
    }
  }
  // JPEG grey is lossy, but flat grey rows stay close.
  auto jpeg = DecodeImage(Bytes(testing::MakeJPEG(testing::Quadrants(16, 16), testing::JpegKind::kGray)));
  ASSERT_TRUE(jpeg.has_value()) << jpeg.error().Message();
  // Pixel (12, 12) lies in the white quadrant. Equal red and green show that the single grey
  // channel was copied to the colour channels.
  EXPECT_EQ(jpeg->at(12, 12)[0], jpeg->at(12, 12)[1]);
  EXPECT_NEAR(jpeg->at(12, 12)[0], 255, 6);

  // 16-bit grey TIFF and straight (unassociated) alpha in TIFF come back exact.
  auto grey16 = DecodeImage(Bytes(testing::MakeTIFF(src, testing::TiffKind::kGray16)));
  ASSERT_TRUE(grey16.has_value()) << grey16.error().Message();
  EXPECT_EQ(grey16->at(5, 0)[0], 160);
  auto alpha = DecodeImage(Bytes(testing::MakeTIFF(src, testing::TiffKind::kRGBAUnassociated)));
  ASSERT_TRUE(alpha.has_value()) << alpha.error().Message();
  EXPECT_EQ(alpha->at(5, 1)[3], 64 + 5 * 16);
  // Alpha is 144 at this pixel, so a colour left multiplied by it would read about 90 (160 * 144 /
  // 255) and fail.
  EXPECT_NEAR(alpha->at(5, 1)[0], 160, 1);
}

// The header reader reports what the file claims and applies no cap: 4001 x 4000 and 100000 x
// 100000 both succeed here, though DecodeImage would refuse them. The complete files show that
// real pixel data after the header does not change the answer.
TEST(ImageDecodeTest, ReadsTheDeclaredSizeFromTheHeaderAlone) {
  struct Case {
    const char* name;
    std::string data;
    ImageFormat format;
    uint64_t width, height;
  } cases[] = {
      {"png", testing::PngHeaderOnly(4001, 4000), ImageFormat::kPNG, 4001, 4000},
      {"jpeg", testing::JpegHeaderOnly(65535, 3), ImageFormat::kJPEG, 65535, 3},
      {"tiff", testing::TiffHeaderOnly(100000, 100000), ImageFormat::kTIFF, 100000, 100000},
      {"tiff big-endian", testing::MakeTIFF(testing::Quadrants(7, 5), testing::TiffKind::kBigEndian),
       ImageFormat::kTIFF, 7, 5},
      {"real jpeg", testing::MakeJPEG(testing::Quadrants(33, 17), testing::JpegKind::kRGB),
       ImageFormat::kJPEG, 33, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = ReadImageHeader(Bytes(c.data));
    ASSERT_TRUE(header.has_value()) << header.error().Message();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, c.width);
    EXPECT_EQ(header->height, c.height);
  }
}

// The cap is on the product, not on a side: 16,000,000 x 1 passes, while 4001 x 4000 = 16,004,000
// fails. A side of 0 is refused as well.
TEST(ImageDecodeTest, PixelCapIsCheckedBeforeDecoding) {
  EXPECT_TRUE(ImageSizeAllowed(4000, 4000));
  EXPECT_TRUE(ImageSizeAllowed(16'000'000, 1));
  EXPECT_FALSE(ImageSizeAllowed(4001, 4000));
  EXPECT_FALSE(ImageSizeAllowed(0, 10));
  EXPECT_FALSE(ImageSizeAllowed(10, 0));
  // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so a plain multiplication would find this
  // size small enough.
  EXPECT_FALSE(ImageSizeAllowed(uint64_t{1} << 32, uint64_t{1} << 32));  // product overflows

  // Headers that claim too much, with no pixels behind them: refused by size, not by
  // their missing data.
  for (const std::string& data :
       {testing::PngHeaderOnly(4001, 4000), testing::JpegHeaderOnly(4001, 4000),
        testing::TiffHeaderOnly(4001, 4000), testing::PngHeaderOnly(0, 10),
        testing::JpegHeaderOnly(100, 0), testing::PngHeaderOnly(0x7FFFFFFF, 0x7FFFFFFF)}) {
    auto img = DecodeImage(Bytes(data));
    ASSERT_FALSE(img.has_value());
    // A zero side gets the same message as a huge one, so the text does not tell the two apart.
    EXPECT_EQ(img.error().Message(), "image dimensions are too large");
  }
}

TEST(ImageDecodeTest, DecodesAPictureOfExactlyTheCap) {
  // 4000 × 4000 = 16,000,000 pixels: the largest picture accepted.
  auto img = DecodeImage(Bytes(testing::LargeGrayPNG(4000, 4000)));
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  EXPECT_EQ(img->width, 4000);
  EXPECT_EQ(img->height, 4000);
  // Two neighbours in the last row with opposite values: a picture that is missing its end, or
  // shifted by one pixel, fails at least one of these checks.
  EXPECT_EQ(img->at(3999, 3999)[0], 0);
  EXPECT_EQ(img->at(3998, 3999)[0], 255);
}

// A PNG is inflated only until its rows are complete: 5 MB of compressed data behind the
// rows of a 10 x 10 picture would inflate to 5 GB, for nothing.
TEST(ImageDecodeTest, APngIsInflatedOnlyUntilItsRowsAreComplete) {
  const std::string bomb = testing::BombPNG(10, 10, 5'000'000);
  // Makes sure the fixture really carries its compressed ballast; without it the test would pass
  // and prove nothing.
  ASSERT_GT(bomb.size(), 5'000'000u);
  auto img = DecodeImage(Bytes(bomb));
  ASSERT_TRUE(img.has_value()) << img.error().Message();
  ASSERT_EQ(img->width, 10);
  // Each row has its own grey, from 0 in row 0 to 180 in row 9, so a lost or repeated row shows.
  // The last column is read to see that rows are complete.
  for (int y = 0; y < 10; ++y) EXPECT_EQ(img->at(9, y)[0], y * 20) << "row " << y;
}

TEST(ImageDecodeTest, InterlacedPngsOfAnySizeDecodeWhole) {
  // PNG interlacing spreads the pixels over seven passes, and small pictures leave some of them
  // empty: 1 x 1 has a pixel in the first pass only. An empty pass has no rows in the data, so a
  // decoder that expects some would lose its place.
  for (auto [w, h] : {std::pair{1, 1}, {1, 5}, {5, 1}, {3, 2}, {17, 9}, {40, 24}}) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    RgbaImage src = testing::Quadrants(w, h);
    // Marks the last pixel with an alpha no other pixel has, so losing the corner or the alpha
    // channel shows in the comparison of the whole buffer.
    src.at(w - 1, h - 1)[3] = 7;
    auto img = DecodeImage(Bytes(testing::InterlacedPNG(src)));
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(img->pixels, src.pixels);
  }
}

// Work is counted in bytes of samples for each pass over a picture: once as stored for a
// PNG or TIFF; for a JPEG, each scan's components and then the RGBA output. Past a
// picture's budget or the document's the decoder stops with its own message.
TEST(ImageDecodeTest, DecodingWorkIsBoundedPerPictureAndPerDocument) {
  const RgbaImage src = testing::Quadrants(100, 100);  // 10,000 pixels
  const struct {
    const char* name;
    std::string data;
    // Bytes per pixel times 10,000 pixels: 3 for RGB, 8 for four 16-bit samples. The progressive
    // JPEG's scans add up to 14 components, and its RGBA output adds 4, which makes 180,000.
    uint64_t work;  // what decoding it costs
  } cases[] = {
      {"png", testing::MakePNG(src, testing::PngKind::kRGB), 3 * 10'000},
      {"16-bit png", testing::MakePNG(src, testing::PngKind::kRGBA16), 8 * 10'000},
      {"interlaced png", testing::InterlacedPNG(src), 4 * 10'000},
      {"tiff", testing::MakeTIFF(src, testing::TiffKind::kRGB), 3 * 10'000},
      // One scan of three components.
      {"jpeg", testing::MakeJPEG(src, testing::JpegKind::kRGB), (3 + 4) * 10'000},
      // Ten scans of 3, 1, 1, 1, 1, 1, 3, 1, 1 and 1 components.
      {"progressive jpeg", testing::MakeJPEG(src, testing::JpegKind::kProgressive), (14 + 4) * 10'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is the document's budget, the second the limit for one picture. A budget
    // equal to the cost must be enough, and nothing may be left over, which pins the cost exactly.
    DecodeBudget exact(c.work, c.work);
    ASSERT_TRUE(DecodeImage(Context::Background(), Bytes(c.data), exact).has_value());
    EXPECT_EQ(exact.documentLeft(), 0u);

    // The document has plenty left, but the picture's limit is one byte short, so the error must
    // blame the picture.
    DecodeBudget picture(10 * c.work, c.work - 1);
    auto img = DecodeImage(Context::Background(), Bytes(c.data), picture);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), "image takes too much work to decode");

    // The second picture of a document finds what the first left.
    DecodeBudget document(c.work + c.work / 2, c.work);
    ASSERT_TRUE(DecodeImage(Context::Background(), Bytes(c.data), document).has_value());
    img = DecodeImage(Context::Background(), Bytes(c.data), document);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), "print document's images take too much work to decode");
  }
}

// The format is told from the bytes themselves. SVG must be recognised behind a byte order mark
// and XML declaration as well as behind leading spaces, while an HTML page, such as a server's
// error page, counts as unrecognised. The WebP case gives its length because it contains zero
// bytes.
TEST(ImageDecodeTest, OtherFormatsAreRefusedByContent) {
  const std::string accepted = "only PNG, JPEG and TIFF are accepted";
  const struct {
    std::string data;
    std::string message;
  } cases[] = {
      {"GIF89a\x01\x00\x01\x00\x80\x00\x00", "unsupported image format GIF: " + accepted},
      {std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "unsupported image format WebP: " + accepted},
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
       "unsupported image format SVG: " + accepted},
      {"  <svg width=\"10\" height=\"10\"></svg>", "unsupported image format SVG: " + accepted},
      {"<!doctype html><html><body>Not found</body></html>", "unrecognised image format: " + accepted},
      {std::string(64, '\0'), "unrecognised image format: " + accepted},
      {"", "empty image data"},
  };
  for (const auto& c : cases) {
    auto img = DecodeImage(Bytes(c.data));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), c.message);
  }
}

// XOR with a non-zero value changes the byte whatever it was. The string is taken by value, so the
// caller's picture stays intact for the next case; at must be below its size.
std::string Flip(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x5A);
  return s;
}

// The frame header's sample precision set to 7 bits.
std::string BadJpegPrecision(std::string jpeg) {
  // FF C0 marks a baseline frame header, so this needs a baseline JPEG; a progressive one uses
  // another marker. Two marker bytes and two length bytes come before the precision, hence the 4.
  const size_t sof = jpeg.find("\xFF\xC0");
  jpeg[sof + 4] = 7;
  return jpeg;
}

TEST(ImageDecodeTest, DamagedDataFailsWithTheDecodersMessage) {
  const RgbaImage src = testing::Quadrants(64, 48);
  const std::string png = testing::MakePNG(src, testing::PngKind::kRGB);
  const std::string jpeg = testing::MakeJPEG(src, testing::JpegKind::kRGB);
  const std::string tiff = testing::MakeTIFF(src, testing::TiffKind::kRGB);

  // A PNG chunk that claims more bytes than arrived: refused before libpng sizes a buffer.
  std::string longChunk = png;
  // The PNG signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
  // so byte 33 is the top byte of the next chunk's big-endian length.
  longChunk[33] = '\x7F';  // the first chunk after IHDR gets a length of about 2 GB
  std::string bigTiff = testing::TiffHeaderOnly(64, 48);

  // Byte 20 of a PNG is the top byte of the height. Flipping it makes the height enormous, yet the
  // expected message is about the checksum, so that check must come before the size cap. The cut
  // TIFF directory announces 64 entries and then ends. The truncated JPEG matters because libjpeg
  // by itself only warns about an early end and fills in the rest; the decoder has to fail
  // instead.
  const struct {
    const char* name;
    std::string data;
    std::string message;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {"png truncated", png.substr(0, png.size() / 2), "png: chunk extends past end of data"},
      {"png bad IDAT checksum", Flip(png, png.size() - 20), "png: "},
      {"png chunk length", longChunk, "png: chunk extends past end of data"},
      {"png header checksum", Flip(png, 20), "png: IHDR checksum mismatch"},
      {"png header only", testing::PngHeaderOnly(10, 10), "png: "},
      {"jpeg truncated", jpeg.substr(0, jpeg.size() - 40), "jpeg: Premature end of JPEG file"},
      {"jpeg header cut", jpeg.substr(0, 30), "jpeg: truncated header"},
      {"jpeg no frame", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), "jpeg: no frame header before scan data"},
      {"jpeg bad precision", BadJpegPrecision(jpeg), "jpeg: Unsupported JPEG data precision 7"},
      {"tiff header only", bigTiff, "tiff: "},
      {"tiff truncated", tiff.substr(0, tiff.size() / 2), "tiff: "},
      {"tiff directory cut", std::string("II*\0\x08\0\0\0\x40\0", 10), "tiff: directory extends past end of data"},
      {"tiff directory outside", std::string("II*\0\xFF\xFF\0\0", 8), "tiff: directory offset outside the data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = DecodeImage(Bytes(c.data));
    ASSERT_FALSE(img.has_value());
    if (c.message.ends_with(": ")) {
      EXPECT_THAT(img.error().Message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(img.error().Message(), c.message);
    }
  }
}

// A picture cut short anywhere fails: none prints in part. TIFF keeps long tag values
// (a palette, per-sample sizes) outside its directory, at any place in the file.
TEST(ImageDecodeTest, EveryTruncatedPictureFails) {
  const RgbaImage src = testing::Quadrants(64, 48);
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"png", testing::MakePNG(src, testing::PngKind::kRGB)},
      {"png palette", testing::MakePNG(src, testing::PngKind::kPalette)},
      {"png interlaced", testing::InterlacedPNG(src)},
      {"jpeg", testing::MakeJPEG(src, testing::JpegKind::kRGB)},
      {"jpeg progressive", testing::MakeJPEG(src, testing::JpegKind::kProgressive)},
      {"tiff", testing::MakeTIFF(src, testing::TiffKind::kRGB)},
      {"tiff palette", testing::MakeTIFF(src, testing::TiffKind::kPalette)},
      {"tiff 16-bit grey", testing::MakeTIFF(src, testing::TiffKind::kGray16)},
      {"tiff tiled deflate", testing::MakeTIFF(src, testing::TiffKind::kDeflateTiled)},
      {"tiff big-endian", testing::MakeTIFF(src, testing::TiffKind::kBigEndian)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The complete file has to decode first, or failures of the shorter ones would say nothing
    // about truncation.
    ASSERT_TRUE(DecodeImage(Bytes(c.data)).has_value());
    int decoded = 0;
    size_t firstDecoded = 0;
    // Every length from 1 byte to one short of the whole is tried. The work grows with the square
    // of the file size, so keep these pictures small.
    for (size_t n = 1; n < c.data.size(); ++n) {
      if (DecodeImage(Bytes(c.data.substr(0, n)))) {
        // Keeps only the shortest length that decoded, so a failure gives one message instead of
        // thousands.
        if (decoded++ == 0) firstDecoded = n;
      }
    }
    EXPECT_EQ(decoded, 0) << "of " << c.data.size() << " bytes, the first " << firstDecoded << " decode";
  }
  const std::string palette = testing::MakeTIFF(src, testing::TiffKind::kPalette);
  // The last 100 bytes of this file must belong to a value that a directory entry points to; the
  // message shows that the directory check caught the cut.
  auto cut = DecodeImage(Bytes(palette.substr(0, palette.size() - 100)));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "tiff: directory entry extends past end of data");
}

TEST(ImageDecodeTest, TiffStripOutsideTheDataIsRefused) {
  std::string tiff = testing::MakeTIFF(testing::Quadrants(16, 16), testing::TiffKind::kRGB);
  // Point the first strip offset (tag 273, LONG array stored elsewhere) past the end.
  const uint32_t ifd = static_cast<uint8_t>(tiff[4]) | static_cast<uint8_t>(tiff[5]) << 8 |
                       static_cast<uint8_t>(tiff[6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(tiff[7])) << 24;
  const int count = static_cast<uint8_t>(tiff[ifd]) | static_cast<uint8_t>(tiff[ifd + 1]) << 8;
  bool patched = false;
  for (int i = 0; i < count; ++i) {
    // A directory is a 2-byte entry count followed by entries of 12 bytes: tag at 0, type at 2,
    // count at 4, value or offset at 8.
    const size_t e = ifd + 2 + i * 12;
    const int tag = static_cast<uint8_t>(tiff[e]) | static_cast<uint8_t>(tiff[e + 1]) << 8;
    if (tag != 273) continue;
    // The entry holds the array's place in the file only when the array is longer than 4 bytes, so
    // the picture needs more than one strip. Three bytes of the offset are enough for a file below
    // 16 MiB.
    const uint32_t at = static_cast<uint8_t>(tiff[e + 8]) | static_cast<uint8_t>(tiff[e + 9]) << 8 |
                        static_cast<uint8_t>(tiff[e + 10]) << 16;
    tiff[at + 3] = '\x10';  // offset += 256 MiB
    patched = true;
  }
  // Without this check a fixture that lacks the tag would reach the decoder unchanged.
  ASSERT_TRUE(patched);
  auto img = DecodeImage(Bytes(tiff));
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "tiff: strip extends past end of data");
}

// Mutated files must fail or decode, never crash or take more memory than their size
// allows (the sanitizer build watches both).
TEST(ImageDecodeTest, RandomDamageNeverCrashes) {
  const RgbaImage src = testing::Quadrants(24, 20);
  const std::string seeds[] = {
      testing::MakePNG(src, testing::PngKind::kPalette), testing::MakePNG(src, testing::PngKind::kRGBA16),
      testing::MakeJPEG(src, testing::JpegKind::kRGB), testing::MakeJPEG(src, testing::JpegKind::kProgressive),
      testing::MakeTIFF(src, testing::TiffKind::kRGB), testing::MakeTIFF(src, testing::TiffKind::kDeflateTiled)};
  // The fixed seed repeats the same damage on each run of a build, so a failure can be reproduced.
  std::mt19937 rng(20240611);
  int decoded = 0, failed = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 150; ++round) {
      std::string data = seed;
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const size_t at = rng() % data.size();
        switch (rng() % 3) {
          case 0: data[at] = static_cast<char>(rng()); break;
          // Cuts the data but keeps at least one byte, because the next edit takes a remainder by
          // data.size(), which must not be 0.
          case 1: data.resize(std::max<size_t>(at, 1)); break;
          default: data.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng()))); break;
        }
      }
      auto img = DecodeImage(Bytes(data));
      if (img) {
        ++decoded;
        // Damage may change the declared size and still decode, so the buffer is compared with the
        // result's own width and height, not with 24 x 20.
        EXPECT_EQ(img->pixels.size(), static_cast<size_t>(img->width) * img->height * 4);
      } else {
        ++failed;
        EXPECT_FALSE(img.error().Message().empty());
      }
    }
  }
  // Of the 900 damaged files at least one must be refused; otherwise the edits are not reaching
  // anything the decoder checks.
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace calverin::render
