/*
 * Creates a libpng reader, which fails if header and library versions are incompatible.
 */
#include <png.h>
#include <stdio.h>

int main(void) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
  if (!png) return 1;
  png_destroy_read_struct(&png, NULL, NULL);
  printf("libpng %s\n", png_get_libpng_ver(NULL));
  return 0;
}
