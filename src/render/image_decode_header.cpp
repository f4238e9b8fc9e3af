#include "render/image_decode_header.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace calverin::render {

namespace {

constexpr char kAccepted[] = "only PNG, JPEG and TIFF are accepted";

ImageHeaderResult fail(std::string message) { return {std::nullopt, std::move(message)}; }

ImageHeaderResult ok(ImageFormat format, uint64_t width, uint64_t height) {
  return {ImageHeader{format, width, height}, {}};
}

bool startsWith(std::span<const uint8_t> data, std::string_view prefix) {
  if (data.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    // The cast matters where char is signed: '\x89' would be negative there and never equal the
    // byte 0x89.
    if (data[i] != static_cast<uint8_t>(prefix[i])) return false;
  }
  return true;
}

uint32_t be32(const uint8_t* p) {
  // Bytes are widened before shifting; as a plain int, a top byte of 0x80 or more would shift into
  // the sign bit.
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Table for the bit-reversed CRC-32 that PNG uses, built at compile time: entry n is the effect of
// shifting byte n through eight steps.
constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto kCrcTable = makeCrcTable();

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) c = kCrcTable[(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

// Signature, then IHDR as the first chunk: length 13, type, width, height, five more
// bytes, CRC over type and data.
ImageHeaderResult parsePNG(std::span<const uint8_t> data) {
  // Signature 8, chunk length and type 8, IHDR data 13, CRC 4: 33 bytes, which covers all the
  // fixed offsets read below.
  constexpr size_t kNeeded = 8 + 8 + 13 + 4;
  if (data.size() < kNeeded) return fail("png: truncated header");
  const uint8_t* chunk = data.data() + 8;
  if (!startsWith(data.subspan(12), "IHDR")) return fail("png: missing IHDR chunk");
  if (be32(chunk) != 13) return fail("png: bad IHDR chunk length");
  // The CRC covers the 17 bytes of type and data but not the length field, hence the start at
  // chunk + 4.
  if (crc32(chunk + 4, 4 + 13) != be32(chunk + 8 + 13)) return fail("png: IHDR checksum mismatch");
  return ok(ImageFormat::kPNG, be32(chunk + 8), be32(chunk + 12));
}

bool isStartOfFrame(uint8_t marker) {
  // SOF0..SOF15 without DHT (C4), JPG (C8) and DAC (CC).
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments after SOI up to the first frame header.
ImageHeaderResult parseJPEG(std::span<const uint8_t> data) {
  size_t pos = 2;
  const size_t n = data.size();
  for (;;) {
    // Like the decoder, tolerate stray bytes before a marker.
    while (pos < n && data[pos] != 0xFF) ++pos;
    while (pos < n && data[pos] == 0xFF) ++pos;
    if (pos >= n) return fail("jpeg: truncated header");
    const uint8_t marker = data[pos++];
    // TEM and RST0 to RST7 stand alone; reading a length after them would take the next bytes for
    // one and lose the marker sequence.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD8 || marker == 0xD9) return fail("jpeg: no frame header");
    if (marker == 0xDA) return fail("jpeg: no frame header before scan data");
    if (n - pos < 2) return fail("jpeg: truncated header");
    const size_t length = be16(data.data() + pos);
    // The length counts its own two bytes, so 2 means an empty segment and anything smaller is
    // malformed.
    if (length < 2) return fail("jpeg: bad marker length");
    if (n - pos < length) return fail("jpeg: truncated header");
    if (isStartOfFrame(marker)) {
      // Length 2, precision 1, height 2, width 2 and component count 1 make 8, so the size fields
      // lie inside the segment.
      if (length < 8) return fail("jpeg: bad frame header length");
      const uint8_t* frame = data.data() + pos + 2;  // precision, height, width, components
      // Height is stored before width: 08 00 64 00 C8 is 8-bit precision, height 100, width 200.
      return ok(ImageFormat::kJPEG, be16(frame + 3), be16(frame + 1));
    }
    pos += length;
  }
}

// Bytes per value of a TIFF field type; 0 for types libtiff does not know (it skips them).
uint64_t tiffTypeSize(uint64_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7:  // BYTE, ASCII, SBYTE, UNDEFINED
      return 1;
    case 3: case 8:  // SHORT, SSHORT
      return 2;
    case 4: case 9: case 11: case 13:  // LONG, SLONG, FLOAT, IFD
      return 4;
    case 5: case 10: case 12: case 16: case 17: case 18:  // RATIONAL, SRATIONAL, DOUBLE, LONG8, SLONG8, IFD8
      return 8;
    default:
      return 0;
  }
}

// Classic TIFF and BigTIFF: byte order, version, first directory; width and length from
// the directory entries (tags 256 and 257), stored in the entry itself; every entry's values
// must lie inside the data.
ImageHeaderResult parseTIFF(std::span<const uint8_t> data) {
  const bool little = data[0] == 'I';
  auto rd = [&](size_t off, int bytes) -> uint64_t {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      const uint64_t byte = data[off + i];
      v |= little ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
    }
    return v;
  };
  const size_t n = data.size();
  if (n < 8) return fail("tiff: truncated header");
  const bool big = rd(2, 2) == 43;
  uint64_t ifd;
  if (big) {
    if (n < 16) return fail("tiff: truncated header");
    if (rd(4, 2) != 8 || rd(6, 2) != 0) return fail("tiff: bad BigTIFF header");
    ifd = rd(8, 8);
  } else {
    ifd = rd(4, 4);
  }
  const size_t countBytes = big ? 8 : 2;
  const size_t entryBytes = big ? 20 : 12;
  if (ifd < (big ? 16u : 8u) || ifd > n || n - ifd < countBytes) {
    return fail("tiff: directory offset outside the data");
  }
  const uint64_t count = rd(ifd, static_cast<int>(countBytes));
  if (count > (n - ifd - countBytes) / entryBytes) {
    return fail("tiff: directory extends past end of data");
  }
  std::optional<uint64_t> width, height;
  for (uint64_t i = 0; i < count; ++i) {
    const size_t entry = ifd + countBytes + i * entryBytes;
    const uint64_t tag = rd(entry, 2);
    const uint64_t type = rd(entry + 2, 2);
    const uint64_t values = rd(entry + 4, big ? 8 : 4);
    const size_t valueAt = entry + (big ? 12 : 8);
    // Values too long for the entry live elsewhere in the file. libtiff reads what of them
    // is there and carries on, so a file cut short would decode with a colour map, sample
    // layout or table half missing: a damaged picture printed without a word.
    if (const uint64_t size = tiffTypeSize(type); size != 0) {
      const uint64_t inlineBytes = big ? 8 : 4;
      if (values > n / size) return fail("tiff: directory entry extends past end of data");
      if (values * size > inlineBytes) {
        const uint64_t at = rd(valueAt, big ? 8 : 4);
        if (at > n || values * size > n - at) return fail("tiff: directory entry extends past end of data");
      }
    }
    if (tag != 256 && tag != 257) continue;
    uint64_t value;
    if (values != 1) return fail("tiff: bad image width or length");
    if (type == 3) {
      value = rd(valueAt, 2);  // SHORT
    } else if (type == 4) {
      value = rd(valueAt, 4);  // LONG
    } else if (type == 16 && big) {
      value = rd(valueAt, 8);  // LONG8
    } else {
      return fail("tiff: bad image width or length");
    }
    (tag == 256 ? width : height) = value;
  }
  if (!width || !height) return fail("tiff: missing image width or length");
  return ok(ImageFormat::kTIFF, *width, *height);
}

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// SVG is text: optional BOM and blanks, then markup that names an svg element early on.
bool looksLikeSVG(std::span<const uint8_t> data) {
  size_t pos = startsWith(data, "\xEF\xBB\xBF") ? 3 : 0;
  while (pos < data.size() && isSpace(data[pos])) ++pos;
  if (pos >= data.size() || data[pos] != '<') return false;
  // The search is capped at 4096 bytes from the first '<', so a large text file is not scanned
  // whole.
  const size_t end = std::min(data.size(), pos + 4096);
  std::string_view text(reinterpret_cast<const char*>(data.data()) + pos, end - pos);
  return text.find("<svg") != std::string_view::npos;
}

}  // namespace

ImageHeaderResult ParseImageHeader(std::span<const uint8_t> data) {
  if (data.empty()) return fail("empty image data");
  if (startsWith(data, "\x89PNG\r\n\x1A\n")) return parsePNG(data);
  if (startsWith(data, "\xFF\xD8\xFF")) return parseJPEG(data);
  // The explicit length keeps the NUL in the signature; without it "MM\0*" would shrink to "MM"
  // and match unrelated data.
  if (startsWith(data, std::string_view("II*\0", 4)) || startsWith(data, std::string_view("MM\0*", 4)) ||
      startsWith(data, std::string_view("II+\0", 4)) || startsWith(data, std::string_view("MM\0+", 4))) {
    return parseTIFF(data);
  }
  const char* name = nullptr;
  if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a")) {
    name = "GIF";
  } else if (data.size() >= 12 && startsWith(data, "RIFF") && startsWith(data.subspan(8), "WEBP")) {
    name = "WebP";
  } else if (startsWith(data, "BM")) {
    name = "BMP";
  } else if (data.size() >= 12 && startsWith(data.subspan(4), "ftyp")) {
    name = "HEIF/AVIF";
  } else if (looksLikeSVG(data)) {
    name = "SVG";
  }
  if (name != nullptr) return fail(std::string("unsupported image format ") + name + ": " + kAccepted);
  return fail(std::string("unrecognised image format: ") + kAccepted);
}

bool ImageSizeAllowed(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) return false;
  // Bounding each side first keeps the product within 64 bits; otherwise 2^32 by 2^32 would wrap
  // to 0 and pass. A 4000 by 4000 picture is exactly at the limit and allowed.
  if (width > kMaxImagePixels || height > kMaxImagePixels) return false;
  return width * height <= kMaxImagePixels;
}

}  // namespace calverin::render
