// PNG through libpng's progressive reader, fed from memory a slice at a time.
//
// The progressive reader hands over each row as soon as it is inflated, which gives what
// the one-call reader cannot: feeding stops once the last row is complete, however much
// compressed data the file carries after it (a 10 x 10 picture with 5 MB of deflate data
// behind its rows is inflated for a few hundred bytes, not five gigabytes), and the job's
// context and the decoding budget are checked row by row.
//
// libpng reports a fatal error by longjmp to the setjmp in png_jmpbuf. A longjmp is only
// sound across frames without live C++ objects, so the reading runs in a small function
// whose locals are all trivial, and the row callback decides to stop in a separate call
// that has returned (with its temporaries gone) before it raises the error. Objects with
// destructors (the output, the progress) live in the caller, above the setjmp.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>

#include <fmt/format.h>

#include "render/image_decode.h"

namespace calverin::render {

namespace {

// Compressed bytes handed to libpng at a time.
constexpr size_t kFeedBytes = 64 * 1024;

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// Every chunk up to IEND must lie inside the data, and the critical ones (IHDR, PLTE,
// IDAT, IEND) must carry their checksums: libpng sizes some buffers from a chunk's
// declared length before it reads the chunk, and reading stops at the last row, before
// libpng would have checked the rest.
Status checkChunks(std::span<const uint8_t> data) {
  size_t pos = 8;
  while (pos < data.size()) {
    if (data.size() - pos < 12) return Err("png: truncated chunk");
    const uint32_t length = be32(data.data() + pos);
    if (length > 0x7FFFFFFFu || data.size() - pos - 12 < length) {
      return Err("png: chunk extends past end of data");
    }
    const uint8_t* type = data.data() + pos + 4;
    const bool critical = (type[0] & 0x20) == 0;
    if (critical && crc32(crc32(0, nullptr, 0), type, 4 + length) != be32(type + 4 + length)) {
      return Err(fmt::format("png: {} checksum mismatch", std::string_view(reinterpret_cast<const char*>(type), 4)));
    }
    pos += 12 + static_cast<size_t>(length);
    if (std::equal(type, type + 4, "IEND")) return OkStatus();
  }
  return Err("png: missing IEND chunk");
}

// Everything one decode needs, all trivially destructible.
struct Decoder {
  png_structp png;
  png_infop info;
  char message[200];
  uint8_t* out;  // width × height × 4 bytes, prepared by the caller
  png_uint_32 width;
  png_uint_32 height;
  int passes;
  uint32_t bytesPerPixel;  // of the samples as stored, at least 1
  bool complete;  // the last row of the last pass has arrived
  DecodeProgress* progress;
};

extern "C" void onPngError(png_structp png, png_const_charp text) {
  auto* d = static_cast<Decoder*>(png_get_error_ptr(png));
  if (d->message[0] == '\0') std::snprintf(d->message, sizeof d->message, "%s", text);
  png_longjmp(png, 1);
}

extern "C" void onPngWarning(png_structp, png_const_charp) {}

extern "C" void onPngInfo(png_structp png, png_infop info) {
  auto* d = static_cast<Decoder*>(png_get_progressive_ptr(png));
  if (png_get_image_width(png, info) != d->width || png_get_image_height(png, info) != d->height) {
    png_error(png, "image size differs from the header");
  }
  d->bytesPerPixel = std::max(1u, (png_get_bit_depth(png, info) * png_get_channels(png, info) + 7u) / 8u);
  // 8-bit RGBA with straight alpha in sRGB, whatever the file holds.
  png_set_expand(png);
  png_set_scale_16(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_alpha_mode(png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
  d->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(d->width) * 4) {
    png_error(png, "unexpected row layout after conversion");
  }
}

// Whether to go on after a row of `pixels`: false when the job's context has ended or the
// decoding budget is spent.
bool rowDone(Decoder& d, uint64_t pixels) noexcept { return d.progress->add(pixels * d.bytesPerPixel); }

// Called for every row of every pass, with no row data for the rows an interlaced pass
// leaves alone.
extern "C" void onPngRow(png_structp png, png_bytep row, png_uint_32 number, int pass) {
  auto* d = static_cast<Decoder*>(png_get_progressive_ptr(png));
  if (number >= d->height) return;
  if (pass == d->passes - 1 && number + 1 == d->height) d->complete = true;
  if (row == nullptr) return;
  png_progressive_combine_row(png, d->out + static_cast<size_t>(number) * d->width * 4, row);
  if (d->passes == 1) {
    if (!rowDone(*d, d->width)) png_error(png, "stopped");
    return;
  }
  // An interlaced pass also hands over the rows between its own, to be filled in blocks
  // until later passes arrive; only its own rows count, and only the pixels it brings.
  static constexpr png_uint_32 kRowStart[7] = {0, 0, 4, 0, 2, 0, 1};
  static constexpr png_uint_32 kRowStep[7] = {8, 8, 8, 4, 4, 2, 2};
  static constexpr png_uint_32 kColumnStart[7] = {0, 4, 0, 2, 0, 1, 0};
  static constexpr png_uint_32 kColumnStep[7] = {8, 8, 4, 4, 2, 2, 1};
  if (number < kRowStart[pass] || (number - kRowStart[pass]) % kRowStep[pass] != 0) return;
  const png_uint_32 pixels = d->width <= kColumnStart[pass]
                                 ? 0
                                 : (d->width - kColumnStart[pass] + kColumnStep[pass] - 1) / kColumnStep[pass];
  if (!rowDone(*d, pixels)) png_error(png, "stopped");
}

enum class Outcome { kDone, kFailed, kIncomplete };

Outcome readRows(Decoder& d, const uint8_t* data, size_t size) {
  if (setjmp(png_jmpbuf(d.png)) != 0) return Outcome::kFailed;
  // Recognised chunks whose data is not used are skipped unread: text, profiles and the
  // like can hold compressed data of their own.
  static const png_byte kUsed[] = {'c', 'H', 'R', 'M', '\0', 'g', 'A', 'M', 'A', '\0',
                                   's', 'B', 'I', 'T', '\0', 's', 'R', 'G', 'B', '\0'};
  png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(d.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kUsed, static_cast<int>(sizeof kUsed / 5));
  png_set_benign_errors(d.png, 1);
  png_set_progressive_read_fn(d.png, &d, onPngInfo, onPngRow, nullptr);
  for (size_t pos = 0; pos < size && !d.complete;) {
    const size_t n = std::min(kFeedBytes, size - pos);
    png_process_data(d.png, d.info, const_cast<png_bytep>(data + pos), n);
    pos += n;
  }
  return d.complete ? Outcome::kDone : Outcome::kIncomplete;
}

}  // namespace

Result<RgbaImage> internal::decodePNG(std::span<const uint8_t> data, DecodeProgress& progress) {
  RETURN_IF_ERROR(checkChunks(data));
  ASSIGN_OR_RETURN(const ImageHeader header, ReadImageHeader(data));
  if (!ImageSizeAllowed(header.width, header.height)) return Err(ImageTooLargeError());

  RgbaImage out;
  out.width = static_cast<int>(header.width);
  out.height = static_cast<int>(header.height);
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);

  Decoder d;
  std::memset(&d, 0, sizeof d);
  d.out = out.pixels.data();
  d.width = static_cast<png_uint_32>(header.width);
  d.height = static_cast<png_uint_32>(header.height);
  d.progress = &progress;
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &d, onPngError, onPngWarning);
  if (d.png == nullptr) return Err("png: out of memory");
  d.info = png_create_info_struct(d.png);
  struct Cleanup {
    Decoder& d;
    ~Cleanup() { png_destroy_read_struct(&d.png, d.info != nullptr ? &d.info : nullptr, nullptr); }
  } cleanup{d};
  if (d.info == nullptr) return Err("png: out of memory");

  switch (readRows(d, data.data(), data.size())) {
    case Outcome::kDone:
      return out;
    case Outcome::kIncomplete:
      return Err("png: not enough image data");
    case Outcome::kFailed:
      break;
  }
  if (progress.failed()) return Err(progress.error());
  return Err(fmt::format("png: {}", d.message[0] != '\0' ? d.message : "decoding failed"));
}

}  // namespace calverin::render
