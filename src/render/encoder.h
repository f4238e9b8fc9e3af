// The receipt renderer: a job's print document (or the built-in test page) to the byte
// stream a thermal printer prints; the engine's Encoder (engine/interfaces.h). The document's blocks are laid out as strips of one
// grey page (layout.h) with the embedded font and the installed fonts, receipt pictures
// are fetched from public HTTPS addresses only, and the page is sent as ESC/POS raster
// bands (escpos.h).
//
// Its messages reach the cloud as job failure texts:
//   "decode print payload: <cause>"            the payload is not a print document
//   "unsupported or empty print document"      schema version other than 1, or no blocks
//   "no usable receipt font"                   no face can draw the letter A
//   "unsupported print block type \"<type>\""  a block type it does not know
//   "fetch receipt image: <cause>"             a picture that cannot be fetched or decoded
//   "content too long to encode"               QR data beyond the largest symbol
//   "print document is too long"               a page taller than layout::kMaxPageHeight
//   "print document has too many images"       more than layout::kMaxImageFetches pictures
//   the context's error                        the job's context ended while rendering
//
// Thread-safety: an Encoder keeps no per-call state; any number of threads may call it at
// once (the text renderer serialises its own measuring and drawing, the fetcher is safe
// for concurrent use).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <stop_token>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "engine/interfaces.h"
#include "render/fetch.h"
#include "render/image.h"
#include "render/text.h"

namespace calverin::render {

class Encoder final : public engine::Encoder {
 public:
  Encoder(std::unique_ptr<TextRenderer> text, std::unique_ptr<ImageFetcher> fetcher);
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Readies the text renderer for the characters and sizes receipts use most (the glyphs of
  // the embedded font at the text and column sizes), so that the first receipt after a
  // start costs about what later ones do. Warmup does it now; StartWarmup on a thread of
  // its own, which yields to rendering, stops early when the encoder goes and is joined
  // then.
  void Warmup();
  void StartWarmup();

  // The printer bytes of a print document payload ({"document": {...}}) for a printer
  // whose configured paper width is paperWidthMM, with the number of characters that no
  // font has (the page prints them as boxes). The context is the job's: it bounds picture
  // fetching and stops rendering when it ends.
  Result<engine::EncodedJob> Encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) override;
  // The printer bytes of the test page for the named printer.
  Result<std::string> TestPage(std::string_view printerName, int64_t paperWidthMM) override;

  // The same pages before raster encoding: 8-bit grey, 384 or 576 dots wide.
  Result<GrayImage> RenderPage(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const;
  Result<GrayImage> RenderTestPage(std::string_view printerName, int64_t paperWidthMM) const;

 private:
  Result<StripedPage> renderStrips(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const;
  Result<engine::EncodedJob> encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const;
  void warmup(std::stop_token stop) const;

  std::unique_ptr<TextRenderer> text_;
  std::unique_ptr<ImageFetcher> fetcher_;
  std::jthread warmup_;  // last: stopped and joined before the renderer it uses goes
};

enum class WarmupMode {
  kBackground,  // StartWarmup: start-up does not wait for it
  kNow,         // Warmup before NewEncoder returns
  kNone,        // none: for a program that renders one page and ends
};

struct EncoderOptions {
  WarmupMode warmup = WarmupMode::kBackground;
  // Null: the secure fetcher with its production settings.
  std::unique_ptr<ImageFetcher> fetcher;
  // Null: the renderer with the embedded font and the installed fonts, its index cached
  // under the data root.
  std::unique_ptr<TextRenderer> text;
};

// Fails with the text renderer's error when the embedded font cannot be loaded, or the
// fetcher's when it cannot start. Warms the text renderer up as the options say.
Result<std::unique_ptr<Encoder>> NewEncoder(const std::filesystem::path& dataRoot, EncoderOptions options = {});

// The print document payload of the test page: title, a solid line, the printer's name,
// a ready sentence and a QR code of the product's website.
std::string TestPagePayload(std::string_view printerName, int64_t paperWidthMM);

}  // namespace calverin::render
