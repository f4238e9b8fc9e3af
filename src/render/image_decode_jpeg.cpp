// JPEG through libjpeg(-turbo).
//
// libjpeg reports a fatal error by calling error_exit, which must not return; we longjmp
// back. A longjmp is only sound across frames without live C++ objects, so each stage
// that can fail runs in its own small function whose locals are all trivial: the setjmp
// sits there and the jump crosses nothing but libjpeg's C frames. Objects with
// destructors (the output buffer) live in the caller, above the setjmp.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include <fmt/format.h>

#include "render/image_decode.h"

namespace calverin::render {

namespace {

// Progressive files may consist of very many scans, each pass over the whole picture;
// real files have a dozen or so.
constexpr int kMaxScans = 256;
// A ceiling for libjpeg's own working memory (coefficient buffers of progressive files).
constexpr long kMaxDecoderMemory = 384L * 1024 * 1024;

struct ErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  char damage[JMSG_LENGTH_MAX];  // the first warning that means the pixels are wrong
};

struct ProgressManager {
  jpeg_progress_mgr pub;
  DecodeProgress* progress;
  int scansCounted;
};

// Everything one decode needs, all trivially destructible.
struct Decoder {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  ProgressManager progress;
  bool created;
};

extern "C" void onError(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// libjpeg carries on through damaged data with a warning and fills in grey or garbage.
// A receipt should rather fail than print that, so warnings about the picture data count
// as damage; harmless ones (stray bytes between segments) are ignored. Nothing is printed.
extern "C" void onMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  cinfo->err->num_warnings++;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
      if (err->damage[0] == '\0') (*cinfo->err->format_message)(cinfo, err->damage);
      break;
    default:
      break;
  }
}

// Whether to go on after `pixels` more of work: false when the job's context has ended or
// the decoding budget is spent.
bool workDone(ProgressManager& p, uint64_t pixels) noexcept { return p.progress->add(pixels); }

// Called as libjpeg works through the input. Every scan of a progressive file is a pass
// over the whole picture for the components it holds.
extern "C" void onProgress(j_common_ptr cinfo) {
  if (!cinfo->is_decompressor) return;
  auto* dinfo = reinterpret_cast<j_decompress_ptr>(cinfo);
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  if (dinfo->input_scan_number > kMaxScans) {
    std::snprintf(err->message, sizeof err->message, "too many progressive scans");
    std::longjmp(err->jump, 1);
  }
  auto* p = reinterpret_cast<ProgressManager*>(cinfo->progress);
  while (p->scansCounted < dinfo->input_scan_number) {
    ++p->scansCounted;
    const uint64_t components = static_cast<uint64_t>(std::max(dinfo->comps_in_scan, 1));
    if (!workDone(*p, uint64_t{dinfo->image_width} * dinfo->image_height * components)) {
      std::longjmp(err->jump, 1);
    }
  }
}

// Creates the decompressor and reads the header. False with err.message on failure.
bool readHeader(Decoder& d, const uint8_t* data, size_t size) {
  d.cinfo.err = jpeg_std_error(&d.err.pub);
  d.err.pub.error_exit = onError;
  d.err.pub.emit_message = onMessage;
  d.err.message[0] = '\0';
  d.err.damage[0] = '\0';
  if (setjmp(d.err.jump) != 0) return false;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  d.cinfo.mem->max_memory_to_use = kMaxDecoderMemory;
  d.progress.pub.progress_monitor = onProgress;
  d.cinfo.progress = &d.progress.pub;
  jpeg_mem_src(&d.cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d.cinfo, TRUE);
  return true;
}

enum class PixelsOutcome { kDone, kFailed, kSizeMismatch, kStopped };

// Decodes into out (width × height × 4 bytes, prepared by the caller). CMYK files are
// left as CMYK in the four bytes of each pixel for the caller to convert.
PixelsOutcome readPixels(Decoder& d, uint8_t* out, bool cmyk, JDIMENSION width, JDIMENSION height) {
  if (setjmp(d.err.jump) != 0) return PixelsOutcome::kFailed;
  d.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&d.cinfo);
  if (d.cinfo.output_width != width || d.cinfo.output_height != height ||
      d.cinfo.output_components != 4) {
    return PixelsOutcome::kSizeMismatch;
  }
  const size_t stride = static_cast<size_t>(d.cinfo.output_width) * 4;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    JSAMPROW row = out + static_cast<size_t>(d.cinfo.output_scanline) * stride;
    jpeg_read_scanlines(&d.cinfo, &row, 1);
    if (!workDone(d.progress, uint64_t{d.cinfo.output_width} * 4)) return PixelsOutcome::kStopped;
  }
  jpeg_finish_decompress(&d.cinfo);
  return PixelsOutcome::kDone;
}

void destroy(Decoder& d) {
  if (d.created) jpeg_destroy_decompress(&d.cinfo);
  d.created = false;
}

Error decoderError(const Decoder& d) {
  return Error(fmt::format("jpeg: {}", d.err.message[0] != '\0' ? d.err.message : "decoding failed"));
}

// Adobe writes CMYK inverted (0 means full ink); other writers do not.
void cmykToRgba(std::vector<uint8_t>& pixels, bool inverted) {
  for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
    unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    pixels[i] = static_cast<uint8_t>((c * k + 127) / 255);
    pixels[i + 1] = static_cast<uint8_t>((m * k + 127) / 255);
    pixels[i + 2] = static_cast<uint8_t>((y * k + 127) / 255);
    pixels[i + 3] = 255;
  }
}

}  // namespace

Result<RgbaImage> internal::decodeJPEG(std::span<const uint8_t> data, DecodeProgress& progress) {
  Decoder d;
  std::memset(&d, 0, sizeof d);
  d.progress.progress = &progress;
  struct Cleanup {
    Decoder& d;
    ~Cleanup() { destroy(d); }
  } cleanup{d};

  if (!readHeader(d, data.data(), data.size())) {
    return Err(progress.failed() ? progress.error() : decoderError(d));
  }
  if (!ImageSizeAllowed(d.cinfo.image_width, d.cinfo.image_height)) return Err(ImageTooLargeError());

  const bool cmyk = d.cinfo.jpeg_color_space == JCS_CMYK || d.cinfo.jpeg_color_space == JCS_YCCK;
  RgbaImage out;
  out.width = static_cast<int>(d.cinfo.image_width);
  out.height = static_cast<int>(d.cinfo.image_height);
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 4);
  switch (readPixels(d, out.pixels.data(), cmyk, d.cinfo.image_width, d.cinfo.image_height)) {
    case PixelsOutcome::kFailed:
      return Err(progress.failed() ? progress.error() : decoderError(d));
    case PixelsOutcome::kStopped:
      return Err(progress.error());
    case PixelsOutcome::kSizeMismatch:
      return Err("jpeg: output size differs from the frame header");
    case PixelsOutcome::kDone:
      break;
  }
  if (d.err.damage[0] != '\0') return Err(fmt::format("jpeg: {}", d.err.damage));
  if (cmyk) cmykToRgba(out.pixels, d.cinfo.saw_Adobe_marker);
  return out;
}

}  // namespace calverin::render
