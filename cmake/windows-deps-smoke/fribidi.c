#include <fribidi.h>
#include <stdio.h>

int main(void) {
  /* Hebrew alef: a strong right-to-left character. */
  FriBidiCharType type = fribidi_get_bidi_type(0x05D0);
  if (!FRIBIDI_IS_RTL(type)) return 1;
  printf("fribidi %s RTL\n", FRIBIDI_VERSION);
  return 0;
}
