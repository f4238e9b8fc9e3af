#include "render/encoder.h"

#include <calverin/build_settings.h>

#include "model/records.h"
#include "render/escpos.h"
#include "render/layout.h"

namespace calverin::render {

Encoder::Encoder(std::unique_ptr<TextRenderer> text, std::unique_ptr<ImageFetcher> fetcher)
    : text_(std::move(text)), fetcher_(std::move(fetcher)) {}

Result<StripedPage> Encoder::renderStrips(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const {
  ASSIGN_OR_RETURN(const model::PrintDocumentPayload decoded, model::Decode<model::PrintDocumentPayload>(payload),
                   "decode print payload");
  const model::PrintDocument& document = decoded.document;
  if (document.schemaVersion != 1 || document.blocks.empty()) {
    return Err("unsupported or empty print document");
  }
  const int width = layout::PageWidth(paperWidthMM, document.paperWidthMM);
  layout::PageLayout page(*text_, fetcher_.get(), width);
  return page.renderStrips(ctx, document.blocks);
}

Result<GrayImage> Encoder::RenderPage(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const {
  ASSIGN_OR_RETURN(const StripedPage page, renderStrips(ctx, payload, paperWidthMM));
  return page.flatten();
}

Result<engine::EncodedJob> Encoder::Encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) {
  return encode(ctx, payload, paperWidthMM);
}

Result<engine::EncodedJob> Encoder::encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const {
  // Straight from the strips: the page is never put together as one image.
  ASSIGN_OR_RETURN(const StripedPage page, renderStrips(ctx, payload, paperWidthMM));
  return engine::EncodedJob{.bytes = EncodeRaster(page), .missingGlyphs = page.missingGlyphs};
}

Result<GrayImage> Encoder::RenderTestPage(std::string_view printerName, int64_t paperWidthMM) const {
  return RenderPage(Context::Background(), TestPagePayload(printerName, paperWidthMM), paperWidthMM);
}

Result<std::string> Encoder::TestPage(std::string_view printerName, int64_t paperWidthMM) {
  ASSIGN_OR_RETURN(engine::EncodedJob page,
                   encode(Context::Background(), TestPagePayload(printerName, paperWidthMM), paperWidthMM));
  return std::move(page.bytes);
}

std::string TestPagePayload(std::string_view printerName, int64_t paperWidthMM) {
  model::PrintDocumentPayload payload;
  model::PrintDocument& doc = payload.document;
  doc.schemaVersion = 1;
  doc.kind = "printer_test";
  doc.locale = "en";
  doc.isTest = true;
  doc.paperWidthMM = paperWidthMM;

  model::PrintBlock title;
  title.type = "text";
  title.text = "Calverin Print Agent";
  title.align = "center";
  title.size = "large";
  title.bold = true;
  model::PrintBlock line;
  line.type = "separator";
  line.text = "solid";
  model::PrintBlock name;
  name.type = "text";
  name.text = "Printer: " + std::string(printerName);
  model::PrintBlock ready;
  ready.type = "text";
  ready.text = "The printer is connected and ready.";
  model::PrintBlock website;
  website.type = "qr";
  website.data = std::string(build::kWebsiteURL);
  doc.blocks = {title, line, name, ready, website};
  return model::Encode(payload);
}

namespace {

// What nearly every receipt prints: the printable ASCII characters and a few signs among
// words, and digits and signs on their own (prices, times, quantities: the font may give
// them other glyphs there), at the sizes of text blocks and columns.
constexpr std::u32string_view kCommonTexts[] = {
    U" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"
    U"£¥€×–—‘’“”•…",
    U" 0123456789.,:;-+/#%*()$£¥€×",
};

// One block of every kind but pictures. A receipt's worth of them (35 blocks) rendered once
// runs every step of a receipt (decoding, shaping, wrapping, column fitting, QR codes,
// raster encoding) for the first time, and has the memory a receipt takes handed out
// once: both cost the first receipt after a start several times its own work.
constexpr std::string_view kWarmupBlocks = R"(
  {"type":"text","text":"Receipt 1","align":"center","size":"large","bold":true},
  {"type":"separator","text":"dashed"},
  {"type":"columns","columns":[{"text":"1x"},{"text":"Item","width":5},{"text":"0.00","align":"right","width":2}]},
  {"type":"item","text":"Item","details":["Note"]},
  {"type":"key_value","left":"Total","right":"0.00","bold":true},
  {"type":"qr","data":"https://example.com/1"},
  {"type":"text","text":"Thank you","align":"right","size":"small"})";

std::string WarmupDocument() {
  std::string blocks(kWarmupBlocks);
  for (int i = 1; i < 5; ++i) blocks += "," + std::string(kWarmupBlocks);
  return R"({"document":{"schema_version":1,"blocks":[)" + blocks + "]}}";
}

void PrepareCommonText(TextRenderer& text, std::stop_token stop) {
  // The sizes of columns and of normal and small text first: they make most of a receipt.
  const float sizes[] = {layout::kColumnFontSize, layout::StyleFor("").size, layout::StyleFor("small").size,
                         layout::StyleFor("large").size, layout::StyleFor("xlarge").size};
  text.Prepare(kCommonTexts, sizes, stop);
}

}  // namespace

void Encoder::Warmup() { warmup({}); }

void Encoder::StartWarmup() {
  warmup_ = std::jthread([this](std::stop_token stop) { warmup(stop); });
}

void Encoder::warmup(std::stop_token stop) const {
  PrepareCommonText(*text_, stop);
  if (stop.stop_requested()) return;
  // Its result does not matter: a failure here is the next job's to report.
  (void)encode(Context::Background(), WarmupDocument(), 80);
}

Result<std::unique_ptr<Encoder>> NewEncoder(const std::filesystem::path& dataRoot, EncoderOptions options) {
  if (options.text == nullptr) {
    ASSIGN_OR_RETURN(options.text, TextRenderer::New(dataRoot));
  }

  if (options.fetcher == nullptr) {
    ASSIGN_OR_RETURN(options.fetcher, SecureImageFetcher::Create());
  }
  auto encoder = std::make_unique<Encoder>(std::move(options.text), std::move(options.fetcher));
  // While the service starts rather than in its first job.
  switch (options.warmup) {
    case WarmupMode::kBackground:
      encoder->StartWarmup();
      break;
    case WarmupMode::kNow:
      encoder->Warmup();
      break;
    case WarmupMode::kNone:
      break;
  }
  return encoder;
}

}  // namespace calverin::render
