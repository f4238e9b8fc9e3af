/*
 * Signs a message with a fresh Ed25519 key pair and verifies the detached signature.
 */
#include <sodium.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  if (sodium_init() < 0) return 1;
  unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  unsigned char sig[crypto_sign_BYTES];
  const unsigned char message[] = "manifest";
  crypto_sign_keypair(pk, sk);
  /* The size includes the terminating zero: nine bytes signed and verified. */
  crypto_sign_detached(sig, NULL, message, sizeof message, sk);
  if (crypto_sign_verify_detached(sig, message, sizeof message, pk) != 0) return 1;
  printf("libsodium %s ok\n", sodium_version_string());
  return 0;
}
