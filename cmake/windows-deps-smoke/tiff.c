#include <stdio.h>
#include <tiffio.h>

int main(void) {
  /* The codecs that pictures on receipts use must be present. */
  if (!TIFFIsCODECConfigured(COMPRESSION_LZW) || !TIFFIsCODECConfigured(COMPRESSION_PACKBITS) ||
      !TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) || !TIFFIsCODECConfigured(COMPRESSION_JPEG) ||
      !TIFFIsCODECConfigured(COMPRESSION_CCITTFAX4))
    return 1;
  const char* version = TIFFGetVersion();
  for (const char* p = version; *p && *p != '\n'; ++p) putchar(*p);
  putchar('\n');
  return 0;
}
