#include "font_fixtures.h"

#include <algorithm>
#include <map>

namespace calverin::testing {
namespace {

class Writer {
 public:
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U16(uint32_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void U32(uint32_t v) {
    U16(v >> 16);
    U16(v & 0xFFFF);
  }
  void Zeros(size_t n) { out_.append(n, '\0'); }
  void Bytes(const std::string& s) { out_ += s; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

std::string Utf16BE(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back('\0');
    out.push_back(c);
  }
  return out;
}

constexpr uint32_t kUnitsPerEm = 1000;

std::string Head() {
  Writer w;
  w.U32(0x00010000);  // version
  w.U32(0x00010000);  // fontRevision
  w.U32(0);           // checkSumAdjustment
  w.U32(0x5F0F3CF5);  // magicNumber
  w.U16(0x000B);      // flags: baseline at 0, integer scaling
  w.U16(kUnitsPerEm);
  w.Zeros(16);        // created, modified
  w.U16(50);          // xMin
  w.U16(0);           // yMin
  w.U16(550);         // xMax
  w.U16(700);         // yMax
  w.U16(0);           // macStyle
  w.U16(8);           // lowestRecPPEM
  w.U16(2);           // fontDirectionHint
  w.U16(0);           // indexToLocFormat: short offsets
  w.U16(0);           // glyphDataFormat
  return w.Take();
}

std::string Hhea() {
  Writer w;
  w.U32(0x00010000);
  w.U16(800);              // ascender
  w.U16(0x10000 - 200);    // descender
  w.U16(0);                // lineGap
  w.U16(600);              // advanceWidthMax
  w.U16(0);                // minLeftSideBearing
  w.U16(50);               // minRightSideBearing
  w.U16(550);              // xMaxExtent
  w.U16(1);                // caretSlopeRise
  w.U16(0);                // caretSlopeRun
  w.Zeros(2 + 8);          // caretOffset, reserved
  w.U16(0);                // metricDataFormat
  w.U16(2);                // numberOfHMetrics
  return w.Take();
}

std::string Maxp() {
  Writer w;
  w.U32(0x00010000);
  w.U16(2);   // numGlyphs
  w.U16(4);   // maxPoints
  w.U16(1);   // maxContours
  w.Zeros(4); // maxCompositePoints, maxCompositeContours
  w.U16(2);   // maxZones
  w.Zeros(18);
  return w.Take();
}

std::string Os2(uint16_t weight) {
  Writer w;
  w.U16(1);       // version
  w.U16(600);     // xAvgCharWidth
  w.U16(weight);  // usWeightClass
  w.U16(5);       // usWidthClass: normal
  w.U16(0);       // fsType
  w.Zeros(20);    // sub- and superscript, strikeout
  w.U16(0);       // sFamilyClass
  w.Zeros(10);    // panose
  w.Zeros(16);    // ulUnicodeRange1..4
  w.Bytes("TEST");
  w.U16(0x0040);  // fsSelection: REGULAR
  w.U16(0x20);    // usFirstCharIndex
  w.U16(0xFFFF);  // usLastCharIndex
  w.U16(800);     // sTypoAscender
  w.U16(0x10000 - 200);
  w.U16(0);       // sTypoLineGap
  w.U16(800);     // usWinAscent
  w.U16(200);     // usWinDescent
  w.U32(1);       // ulCodePageRange1: Latin 1
  w.U32(0);
  return w.Take();
}

std::string Hmtx() {
  Writer w;
  w.U16(500);  // .notdef
  w.U16(0);
  w.U16(600);  // the square
  w.U16(50);
  return w.Take();
}

// Glyph 1: one closed contour, a square from (50, 0) to (550, 700).
std::string Glyf() {
  Writer w;
  w.U16(1);   // numberOfContours
  w.U16(50);  // xMin
  w.U16(0);
  w.U16(550);
  w.U16(700);
  w.U16(3);   // endPtsOfContours
  w.U16(0);   // instructionLength
  for (int i = 0; i < 4; ++i) w.U8(0x01);  // on curve, 16-bit deltas
  for (int dx : {50, 500, 0, -500}) w.U16(static_cast<uint16_t>(dx));
  for (int dy : {0, 0, 700, 0}) w.U16(static_cast<uint16_t>(dy));
  return w.Take();
}

std::string Loca(size_t glyfLength) {
  Writer w;
  w.U16(0);
  w.U16(0);
  w.U16(static_cast<uint32_t>(glyfLength / 2));
  return w.Take();
}

// Format 13 (many to one): every covered character is glyph 1.
std::string Cmap(const std::vector<render::CodepointRange>& coverage) {
  Writer w;
  w.U16(0);  // version
  w.U16(1);  // numTables
  w.U16(3);  // Windows
  w.U16(10); // Unicode, full repertoire
  w.U32(12);
  w.U16(13);
  w.U16(0);
  w.U32(static_cast<uint32_t>(16 + 12 * coverage.size()));
  w.U32(0);  // language
  w.U32(static_cast<uint32_t>(coverage.size()));
  for (const auto& range : coverage) {
    w.U32(range.first);
    w.U32(range.last);
    w.U32(1);
  }
  return w.Take();
}

std::string Name(const std::string& family) {
  const std::string subfamily = "Regular";
  const std::string full = family + " " + subfamily;
  std::string postscript = family;
  std::erase(postscript, ' ');
  const std::vector<std::pair<int, std::string>> names = {
      {1, Utf16BE(family)}, {2, Utf16BE(subfamily)}, {4, Utf16BE(full)}, {6, Utf16BE(postscript + "-Regular")}};
  Writer w;
  w.U16(0);
  w.U16(static_cast<uint32_t>(names.size()));
  w.U16(static_cast<uint32_t>(6 + 12 * names.size()));
  uint32_t offset = 0;
  for (const auto& [id, text] : names) {
    w.U16(3);       // Windows
    w.U16(1);       // Unicode BMP
    w.U16(0x0409);  // English (United States)
    w.U16(static_cast<uint32_t>(id));
    w.U16(static_cast<uint32_t>(text.size()));
    w.U16(offset);
    offset += static_cast<uint32_t>(text.size());
  }
  for (const auto& [id, text] : names) w.Bytes(text);
  return w.Take();
}

std::string Post() {
  Writer w;
  w.U32(0x00030000);  // no glyph names
  w.Zeros(28);
  return w.Take();
}

}  // namespace

std::string MakeTestFont(const TestFontRecipe& recipe) {
  const std::string glyf = Glyf();
  std::map<std::string, std::string> tables = {
      {"OS/2", Os2(recipe.weight)}, {"cmap", Cmap(recipe.coverage)}, {"glyf", glyf},
      {"head", Head()},           {"hhea", Hhea()},              {"hmtx", Hmtx()},
      {"loca", Loca(glyf.size())}, {"maxp", Maxp()},             {"name", Name(recipe.family)},
      {"post", Post()},
  };
  Writer w;
  w.U32(0x00010000);
  w.U16(static_cast<uint32_t>(tables.size()));
  w.U16(128);  // searchRange for 10 tables
  w.U16(3);
  w.U16(static_cast<uint32_t>(tables.size()) * 16 - 128);
  uint32_t offset = 12 + 16 * static_cast<uint32_t>(tables.size());
  std::string body;
  for (const auto& [tag, data] : tables) {
    w.Bytes(tag);
    w.U32(0);  // checksum: not checked by FreeType or HarfBuzz
    w.U32(offset);
    w.U32(static_cast<uint32_t>(data.size()));
    std::string padded = data;
    padded.resize((data.size() + 3) / 4 * 4, '\0');
    body += padded;
    offset += static_cast<uint32_t>(padded.size());
  }
  w.Bytes(body);
  return w.Take();
}

}  // namespace calverin::testing
