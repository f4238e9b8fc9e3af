#include "render/image_decode.h"

namespace calverin::render {

Error ImageTooLargeError() { return Error("image dimensions are too large"); }

Result<ImageHeader> ReadImageHeader(std::span<const uint8_t> data) {
  ImageHeaderResult parsed = ParseImageHeader(data);
  if (!parsed.header) return Err(std::move(parsed.error));
  return *parsed.header;
}

Result<RgbaImage> DecodeImage(std::span<const uint8_t> data) {
  ASSIGN_OR_RETURN(const ImageHeader header, ReadImageHeader(data));
  if (!ImageSizeAllowed(header.width, header.height)) return Err(ImageTooLargeError());
  switch (header.format) {
    case ImageFormat::kPNG:
      return decodePNG(data);
    case ImageFormat::kJPEG:
      return decodeJPEG(data);
    case ImageFormat::kTIFF:
      return decodeTIFF(data);
  }
  return Err("unrecognised image format");
}

}  // namespace calverin::render
