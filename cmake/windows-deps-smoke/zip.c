/* A Deflate entry written into an in-memory archive and read back. */
#include <stdio.h>
#include <string.h>
#include <zip.h>

int main(void) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* store = zip_source_buffer_create(NULL, 0, 0, &error);
  zip_source_keep(store);
  zip_t* archive = zip_open_from_source(store, ZIP_TRUNCATE, &error);
  if (!archive) return 1;
  const char text[] = "service log line\n";
  zip_source_t* entry = zip_source_buffer(archive, text, sizeof text, 0);
  zip_int64_t index = zip_file_add(archive, "log.txt", entry, ZIP_FL_OVERWRITE);
  if (index < 0 || zip_set_file_compression(archive, index, ZIP_CM_DEFLATE, 9) != 0) return 1;
  if (zip_close(archive) != 0) return 1;

  /* The archive takes the store's reference; one more keeps the store for its own free below. */
  zip_source_keep(store);
  archive = zip_open_from_source(store, ZIP_RDONLY, &error);
  if (!archive) return 1;
  zip_file_t* file = zip_fopen(archive, "log.txt", 0);
  char back[64] = {0};
  if (!file || zip_fread(file, back, sizeof back) != (zip_int64_t)sizeof text) return 1;
  zip_fclose(file);
  zip_discard(archive);
  zip_source_free(store);
  if (memcmp(back, text, sizeof text) != 0) return 1;
  printf("libzip %s ok\n", zip_libzip_version());
  return 0;
}
