#include "render/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace calverin::render {
namespace {

// The most any mode holds at level M (numeric digits in version 40); longer data cannot fit
// whatever it contains, so it is refused before the encoder walks through it.
constexpr size_t kMaxEncodableBytes = 5596;

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

Error encoderError(int code) {
  switch (code) {
    case ERANGE:
      return Error("content too long to encode");
    case ENOMEM:
      return Error("not enough memory to encode the qr code");
    default:
      return Error("content cannot be encoded as a qr code");
  }
}

}  // namespace

Result<GrayImage> QrImage(std::string_view data, int size) {
  if (data.size() > kMaxEncodableBytes) return Err(encoderError(ERANGE));
  if (size <= 0) return Err("qr code size must be positive");
  errno = 0;
  std::unique_ptr<QRcode, QrFree> code;
  if (data.find('\0') == std::string_view::npos) {
    // Segments in numeric, alphanumeric or byte mode as the content allows, which gives the
    // smallest symbol; decoding yields the same bytes.
    const std::string text(data);
    code.reset(QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  } else {
    code.reset(QRcode_encodeData(static_cast<int>(data.size()),
                                 reinterpret_cast<const unsigned char*>(data.data()), 0, QR_ECLEVEL_M));
  }
  if (code == nullptr) return Err(encoderError(errno));

  const int symbol = code->width;
  const int modules = symbol + 2 * kQrQuietZone;
  GrayImage image(size, size, 255);
  // Module index under each pixel centre, the same for rows and columns.
  std::vector<int> moduleAt(static_cast<size_t>(size));
  for (int p = 0; p < size; ++p) {
    moduleAt[static_cast<size_t>(p)] = static_cast<int>((int64_t{2} * p + 1) * modules / (int64_t{2} * size)) - kQrQuietZone;
  }
  for (int y = 0; y < size; ++y) {
    const int my = moduleAt[static_cast<size_t>(y)];
    if (my < 0 || my >= symbol) continue;
    uint8_t* out = image.pixels.data() + static_cast<size_t>(y) * size;
    // A module is several pixels tall: the rows under one module row are the same.
    if (y > 0 && moduleAt[static_cast<size_t>(y - 1)] == my) {
      std::memcpy(out, out - size, static_cast<size_t>(size));
      continue;
    }
    const unsigned char* row = code->data + static_cast<size_t>(my) * symbol;
    for (int x = 0; x < size; ++x) {
      const int mx = moduleAt[static_cast<size_t>(x)];
      if (mx >= 0 && mx < symbol && (row[mx] & 1) != 0) out[x] = 0;
    }
  }
  return image;
}

}  // namespace calverin::render
