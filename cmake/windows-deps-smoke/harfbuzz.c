/* HarfBuzz on FreeType: shape a two-letter text with an empty face (no font file needed). */
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb.h>
#include <hb-ft.h>
#include <stdio.h>

int main(void) {
  FT_Library ft;
  if (FT_Init_FreeType(&ft) != 0) return 1;
  FT_Int major, minor, patch;
  FT_Library_Version(ft, &major, &minor, &patch);
  hb_font_t* font = hb_font_create(hb_face_get_empty());
  hb_ft_font_set_funcs(font);
  hb_buffer_t* buffer = hb_buffer_create();
  hb_buffer_add_utf8(buffer, "ab", -1, 0, -1);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(font, buffer, NULL, 0);
  printf("harfbuzz %s freetype %d.%d.%d shaped %u\n", hb_version_string(), major, minor, patch,
         hb_buffer_get_length(buffer));
  hb_buffer_destroy(buffer);
  hb_font_destroy(font);
  FT_Done_FreeType(ft);
  return 0;
}
