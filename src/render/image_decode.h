// Decoding of receipt pictures (PNG, JPEG, TIFF) from memory into RGBA.
//
// The format is recognised by content, never by a file name or Content-Type. Every
// decoder checks the picture's own idea of its size against kMaxImagePixels before it
// allocates pixels, and library failures come back as error values with the library's
// message ("png: ...", "jpeg: ...", "tiff: ..."); nothing here aborts or unwinds through
// C++ frames.
//
// Decoding work is bounded as well as memory. It is counted in bytes of samples decoded,
// once for every pass a decoder makes over the picture (a progressive JPEG makes one per
// scan): one picture may cost kMaxPictureDecodeWork, the pictures of one print document
// together kMaxDocumentDecodeWork. A PNG is inflated only until its rows are complete,
// however much compressed data follows them. Decoders check the job's context as they go,
// so a cancelled job stops in the middle of a picture.
//
// Thread-safety: all functions are safe to call concurrently; a DecodeBudget belongs to
// one document, rendered on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "core/context.h"
#include "core/error.h"
#include "render/image.h"
#include "render/image_decode_header.h"

namespace calverin::render {

// Twice what the largest picture costs as a progressive JPEG of ten scans (about 16 bytes
// of samples a pixel, a quarter of a second here); a 16-bit RGBA PNG of that size costs 8.
inline constexpr uint64_t kMaxPictureDecodeWork = 32 * kMaxImagePixels;
// Two such pictures: a few seconds of decoding at most.
inline constexpr uint64_t kMaxDocumentDecodeWork = 2 * kMaxPictureDecodeWork;

// The decoding work left to the pictures of one document.
class DecodeBudget {
 public:
  explicit DecodeBudget(uint64_t document = kMaxDocumentDecodeWork, uint64_t picture = kMaxPictureDecodeWork)
      : documentLeft_(document), picture_(picture) {}

  uint64_t documentLeft() const { return documentLeft_; }
  uint64_t picture() const { return picture_; }
  // Takes work from what the document has left; false when it has not that much.
  bool take(uint64_t work);

 private:
  uint64_t documentLeft_;
  uint64_t picture_;
};

// One picture's decoding: the job's context and the work done, checked as a decoder goes.
class DecodeProgress {
 public:
  DecodeProgress(const Context& ctx, DecodeBudget& budget) : ctx_(ctx), budget_(budget) {}

  // Counts `bytes` of samples decoded. False when the context has ended or a budget is
  // spent; the reason is then error(). Never throws: decoders call it from inside C
  // libraries.
  bool add(uint64_t bytes) noexcept;
  const Error& error() const { return *error_; }
  bool failed() const { return error_.has_value(); }

 private:
  const Context& ctx_;
  DecodeBudget& budget_;
  uint64_t done_ = 0;
  std::optional<Error> error_;
};

// "image takes too much work to decode", "print document's images take too much work to
// decode".
Error PictureWorkError();
Error DocumentWorkError();

// The job's context and the document's budget for the pictures decoded on this thread
// while the scope lives. The image fetcher decodes on its caller's thread but does not
// pass them along, so the layout opens a scope around each fetch; DecodeImage without
// them uses the innermost scope, or no context and a budget of its own.
class DecodeScope {
 public:
  DecodeScope(const Context& ctx, DecodeBudget& budget);
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  friend Result<RgbaImage> DecodeImage(std::span<const uint8_t> data);
  const Context& ctx_;
  DecodeBudget& budget_;
  DecodeScope* outer_;
};

// The format and declared size, without decoding: the header check of ParseImageHeader
// as a Result.
Result<ImageHeader> ReadImageHeader(std::span<const uint8_t> data);

// Decodes the whole picture. A size outside ImageSizeAllowed fails with "image dimensions
// are too large" before pixels are allocated; work beyond the budget fails with
// PictureWorkError or DocumentWorkError, an ended context with its error.
Result<RgbaImage> DecodeImage(const Context& ctx, std::span<const uint8_t> data, DecodeBudget& budget);
Result<RgbaImage> DecodeImage(std::span<const uint8_t> data);

namespace internal {

// The decoders behind DecodeImage, one unit per format.
Result<RgbaImage> decodePNG(std::span<const uint8_t> data, DecodeProgress& progress);
Result<RgbaImage> decodeJPEG(std::span<const uint8_t> data, DecodeProgress& progress);
Result<RgbaImage> decodeTIFF(std::span<const uint8_t> data, DecodeProgress& progress);

}  // namespace internal

// "image dimensions are too large".
Error ImageTooLargeError();

}  // namespace calverin::render
