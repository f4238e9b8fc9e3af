/*
 * Checks a picture's header and declared size, then hands the bytes to the decoder for its format,
 * which reports its work through one DecodeProgress. The DecodeBudget behind that outlives the
 * picture and adds up over a document. A thread-local pointer to the innermost DecodeScope
 * supplies context and budget to callers that have neither.
 */
#include "render/image_decode.h"

namespace calverin::render {
namespace {

thread_local DecodeScope* currentScope = nullptr;

}  // namespace

Error ImageTooLargeError() { return Error("image dimensions are too large"); }

Error PictureWorkError() { return Error("image takes too much work to decode"); }

Error DocumentWorkError() { return Error("print document's images take too much work to decode"); }

// A request that does not fit empties the budget: with 10 left, take(12) fails and so does a later
// take(1).
bool DecodeBudget::take(uint64_t work) {
  if (work > documentLeft_) {
    documentLeft_ = 0;
    return false;
  }
  documentLeft_ -= work;
  return true;
}

bool DecodeProgress::add(uint64_t bytes) noexcept {
  if (error_) return false;
  done_ += bytes;
  // Tested before the document is charged, so the step that breaks the picture's limit costs the
  // document nothing.
  if (done_ > budget_.picture()) {
    error_ = PictureWorkError();
  } else if (!budget_.take(bytes)) {
    error_ = DocumentWorkError();
  } else if (auto err = ctx_.Err()) {
    error_ = std::move(*err);
  }
  return !error_;
}

DecodeScope::DecodeScope(const Context& ctx, DecodeBudget& budget)
    : ctx_(ctx), budget_(budget), outer_(currentScope) {
  currentScope = this;
}

// Scopes must end in reverse order of creation, or currentScope could point to a dead one.
DecodeScope::~DecodeScope() { currentScope = outer_; }

Result<ImageHeader> ReadImageHeader(std::span<const uint8_t> data) {
  ImageHeaderResult parsed = ParseImageHeader(data);
  if (!parsed.header) return Err(std::move(parsed.error));
  return *parsed.header;
}

Result<RgbaImage> DecodeImage(const Context& ctx, std::span<const uint8_t> data, DecodeBudget& budget) {
  ASSIGN_OR_RETURN(const ImageHeader header, ReadImageHeader(data));
  if (!ImageSizeAllowed(header.width, header.height)) return Err(ImageTooLargeError());
  RETURN_IF_ERROR(ctx.Check());
  DecodeProgress progress(ctx, budget);
  switch (header.format) {
    case ImageFormat::kPNG:
      return internal::decodePNG(data, progress);
    case ImageFormat::kJPEG:
      return internal::decodeJPEG(data, progress);
    case ImageFormat::kTIFF:
      return internal::decodeTIFF(data, progress);
  }
  return Err("unrecognised image format");
}

Result<RgbaImage> DecodeImage(std::span<const uint8_t> data) {
  if (currentScope != nullptr) return DecodeImage(currentScope->ctx_, data, currentScope->budget_);
  // A fresh budget for each call: work does not add up across pictures here.
  DecodeBudget own;
  return DecodeImage(Context::Background(), data, own);
}

}  // namespace calverin::render
