#include "render/encoder.h"

#include <calverin/build_settings.h>

#include "model/records.h"
#include "render/escpos.h"
#include "render/layout.h"

namespace calverin::render {

Encoder::Encoder(std::unique_ptr<TextRenderer> text, std::unique_ptr<ImageFetcher> fetcher)
    : text_(std::move(text)), fetcher_(std::move(fetcher)) {}

Result<GrayImage> Encoder::RenderPage(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const {
  ASSIGN_OR_RETURN(const model::PrintDocumentPayload decoded, model::Decode<model::PrintDocumentPayload>(payload),
                   "decode print payload");
  const model::PrintDocument& document = decoded.document;
  if (document.schemaVersion != 1 || document.blocks.empty()) {
    return Err("unsupported or empty print document");
  }
  const int width = layout::PageWidth(paperWidthMM, document.paperWidthMM);
  layout::PageLayout page(*text_, fetcher_.get(), width);
  return page.renderPage(ctx, document.blocks);
}

Result<std::string> Encoder::Encode(const Context& ctx, std::string_view payload, int64_t paperWidthMM) const {
  ASSIGN_OR_RETURN(const GrayImage page, RenderPage(ctx, payload, paperWidthMM));
  return EncodeRaster(page);
}

Result<GrayImage> Encoder::RenderTestPage(std::string_view printerName, int64_t paperWidthMM) const {
  return RenderPage(Context::Background(), TestPagePayload(printerName, paperWidthMM), paperWidthMM);
}

Result<std::string> Encoder::TestPage(std::string_view printerName, int64_t paperWidthMM) const {
  ASSIGN_OR_RETURN(const GrayImage page, RenderTestPage(printerName, paperWidthMM));
  return EncodeRaster(page);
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

Result<std::unique_ptr<Encoder>> NewEncoder(const std::filesystem::path& dataRoot, EncoderOptions options) {
  if (options.text == nullptr) {
    ASSIGN_OR_RETURN(options.text, TextRenderer::New(dataRoot));
  }
  if (options.fetcher == nullptr) {
    ASSIGN_OR_RETURN(options.fetcher, SecureImageFetcher::Create());
  }
  return std::make_unique<Encoder>(std::move(options.text), std::move(options.fetcher));
}

}  // namespace calverin::render
