#include <qrencode.h>
#include <stdio.h>

int main(void) {
  /* Eight bytes fit the smallest symbol: version 1, 21 modules wide. */
  QRcode* code = QRcode_encodeString("calverin", 0, QR_ECLEVEL_L, QR_MODE_8, 1);
  if (!code) return 1;
  printf("qrencode %s width %d\n", QRcode_APIVersionString(), code->width);
  QRcode_free(code);
  return 0;
}
