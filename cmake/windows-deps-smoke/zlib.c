/*
 * Compresses a short text, unpacks it and fails unless the bytes match.
 */
#include <stdio.h>
#include <string.h>
#include <zlib.h>

int main(void) {
  const char text[] = "Calverin Calverin Calverin Calverin";
  unsigned char packed[128], unpacked[128];
  /* Each size goes in as buffer capacity and comes back as bytes written. */
  uLongf packedSize = sizeof packed, unpackedSize = sizeof unpacked;
  if (compress(packed, &packedSize, (const Bytef*)text, sizeof text) != Z_OK) return 1;
  if (uncompress(unpacked, &unpackedSize, packed, packedSize) != Z_OK) return 1;
  if (unpackedSize != sizeof text || memcmp(unpacked, text, sizeof text) != 0) return 1;
  printf("zlib %s ok\n", zlibVersion());
  return 0;
}
