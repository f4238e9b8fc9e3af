#include <stdio.h>
/* jpeglib.h needs size_t and FILE first. */
#include <jpeglib.h>

int main(void) {
  struct jpeg_decompress_struct info;
  struct jpeg_error_mgr errors;
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_destroy_decompress(&info);
  printf("libjpeg %d ok\n", JPEG_LIB_VERSION);
  return 0;
}
