// TIFF through libtiff, read straight from memory. Errors go to a per-handle handler (no
// process-wide state), allocations inside libtiff are capped, and every strip or tile must
// lie inside the data before anything is decoded.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/defer.h"
#include "render/image_decode.h"

namespace calverin::render {

namespace {

// The largest single allocation libtiff may make: one strip of a 16-megapixel picture
// with four 16-bit samples, and some room.
constexpr tmsize_t kMaxTiffAllocation = tmsize_t{160} * 1024 * 1024;

struct MemoryFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t pos;
  std::string error;  // the first error libtiff reported
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  if (n <= 0 || f->pos >= f->size) return 0;
  const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), f->size - f->pos);
  std::memcpy(buf, f->data + f->pos, count);
  f->pos += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return -1; }

toff_t seekProc(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = f->pos;
  if (whence == SEEK_END) base = f->size;
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  f->pos = base + off;
  return f->pos;
}

int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->size; }

// Offering the buffer as a mapped file lets libtiff decode strips in place and check
// each strip's extent against the file size.
int mapProc(thandle_t h, void** base, toff_t* size) {
  auto* f = static_cast<MemoryFile*>(h);
  *base = const_cast<uint8_t*>(f->data);
  *size = f->size;
  return 1;
}
void unmapProc(thandle_t, void*, toff_t) {}

int onError(TIFF*, void* user, const char* module, const char* format, va_list args) {
  auto* f = static_cast<MemoryFile*>(user);
  if (f->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    f->error = text;
  }
  return 1;  // handled: do not call the process-wide handler
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Error tiffError(const MemoryFile& f, std::string_view fallback) {
  return Error(fmt::format("tiff: {}", f.error.empty() ? fallback : std::string_view(f.error)));
}

// Strips or tiles whose declared extent leaves the data are refused before decoding.
Status checkStriles(TIFF* tif, uint64_t size) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (count == 0) return Err(tiled ? "tiff: no tiles" : "tiff: no strips");
  for (uint32_t i = 0; i < count; ++i) {
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    const uint64_t bytes = TIFFGetStrileByteCountWithErr(tif, i, &err);
    if (err != 0 || offset > size || bytes > size - offset) {
      return Err(tiled ? "tiff: tile extends past end of data" : "tiff: strip extends past end of data");
    }
  }
  return OkStatus();
}

uint8_t unpremultiply(uint8_t c, uint8_t a) {
  const unsigned v = (unsigned{c} * 255 + a / 2) / a;
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

Result<RgbaImage> internal::decodeTIFF(std::span<const uint8_t> data, DecodeProgress& progress) {
  MemoryFile file{data.data(), data.size(), 0, {}};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return Err("tiff: out of memory");
  Defer freeOpts([&] { TIFFOpenOptionsFree(opts); });
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxTiffAllocation);
  TIFFOpenOptionsSetErrorHandlerExtR(opts, onError, &file);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, onWarning, &file);

  TIFF* tif = TIFFClientOpenExt("image", "r", &file, readProc, writeProc, seekProc, closeProc,
                                sizeProc, mapProc, unmapProc, opts);
  if (tif == nullptr) return Err(tiffError(file, "cannot read the header"));
  Defer close([&] { TIFFClose(tif); });

  uint32_t width = 0, height = 0;
  if (TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) != 1) {
    return Err(tiffError(file, "missing image width or length"));
  }
  if (!ImageSizeAllowed(width, height)) return Err(ImageTooLargeError());
  RETURN_IF_ERROR(checkStriles(tif, data.size()));
  char why[1024] = {0};
  if (TIFFRGBAImageOK(tif, why) != 1) return Err(fmt::format("tiff: {}", why));

  // libtiff decodes every strip or tile once, in one call: the work is counted up front.
  uint16_t samples = 1, bits = 8;
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  const uint64_t bytesPerPixel = std::max<uint64_t>(1, (uint64_t{samples} * bits + 7) / 8);
  if (!progress.add(uint64_t{width} * height * bytesPerPixel)) return Err(progress.error());

  RgbaImage out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.pixels.resize(static_cast<size_t>(width) * height * 4);
  // libtiff fills 32-bit words (R in the low byte); the buffer from operator new is
  // aligned for them.
  auto* raster = reinterpret_cast<uint32_t*>(out.pixels.data());
  file.error.clear();  // complaints from reading the directory that libtiff got past
  if (TIFFReadRGBAImageOriented(tif, width, height, raster, ORIENTATION_TOPLEFT, 1) != 1) {
    return Err(tiffError(file, "cannot decode the picture"));
  }
  // Words to bytes (a no-op on little-endian machines) and libtiff's premultiplied
  // alpha to straight alpha.
  for (size_t i = 0; i < out.pixels.size(); i += 4) {
    uint32_t word;
    std::memcpy(&word, &out.pixels[i], 4);
    const uint8_t a = static_cast<uint8_t>(TIFFGetA(word));
    uint8_t r = static_cast<uint8_t>(TIFFGetR(word));
    uint8_t g = static_cast<uint8_t>(TIFFGetG(word));
    uint8_t b = static_cast<uint8_t>(TIFFGetB(word));
    if (a != 0 && a != 255) {
      r = unpremultiply(r, a);
      g = unpremultiply(g, a);
      b = unpremultiply(b, a);
    }
    out.pixels[i] = r;
    out.pixels[i + 1] = g;
    out.pixels[i + 2] = b;
    out.pixels[i + 3] = a;
  }
  return out;
}

}  // namespace calverin::render
