// The receipt renderer as the engine's encoder: render::Encoder keeps the renderer's own
// shape (its const operations, the page before raster encoding), which the engine does not
// see.
#pragma once

#include <memory>

#include "engine/interfaces.h"
#include "render/encoder.h"

namespace calverin::service {

class EncoderAdapter final : public engine::Encoder {
 public:
  explicit EncoderAdapter(std::unique_ptr<render::Encoder> encoder) : encoder_(std::move(encoder)) {}

  Result<engine::EncodedJob> Encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) override {
    engine::EncodedJob job;
    ASSIGN_OR_RETURN(job.bytes, encoder_->Encode(ctx, payload, paperWidthMM, &job.missingGlyphs));
    return job;
  }
  Result<std::string> TestPage(std::string_view printerName, int64_t paperWidthMM) override {
    return encoder_->TestPage(printerName, paperWidthMM);
  }

 private:
  std::unique_ptr<render::Encoder> encoder_;
};

}  // namespace calverin::service
