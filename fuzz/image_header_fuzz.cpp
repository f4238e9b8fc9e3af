// libFuzzer target for the picture header checks: any input must give either a header or
// an error message, without reading outside the input.
#include <cstddef>
#include <cstdint>

#include "render/image_decode_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto result = calverin::render::ParseImageHeader({data, size});
  if (result.header) {
    (void)calverin::render::ImageSizeAllowed(result.header->width, result.header->height);
  } else if (result.error.empty()) {
    __builtin_trap();
  }
  return 0;
}
