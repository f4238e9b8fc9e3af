/*
 * Wraps libsodium's Ed25519 calls for raw byte strings. Each public function first makes sure the
 * library is initialised, then checks the lengths of the keys and signatures it was given, because
 * libsodium receives bare pointers and assumes fixed sizes.
 */
#include "update/signature.h"

#include <sodium.h>

namespace calverin::update {
namespace {

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

Status Init() {
  // sodium_init returns 1 when it has already run, so repeated calls succeed; only a negative
  // result is a failure.
  if (sodium_init() < 0) return Err("initialise libsodium");
  return OkStatus();
}

}  // namespace

// The output buffers below are sized by our constants while libsodium writes by its own, so a
// mismatch must stop the build.
static_assert(kPublicKeyBytes == crypto_sign_PUBLICKEYBYTES && kSecretKeyBytes == crypto_sign_SECRETKEYBYTES &&
              kSignatureBytes == crypto_sign_BYTES);

Result<KeyPair> GenerateKeyPair() {
  RETURN_IF_ERROR(Init());
  KeyPair pair{std::string(kPublicKeyBytes, '\0'), std::string(kSecretKeyBytes, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(pair.publicKey.data()),
                      reinterpret_cast<unsigned char*>(pair.secretKey.data()));
  return pair;
}

Result<std::string> PublicKeyOf(std::string_view secretKey) {
  RETURN_IF_ERROR(Init());
  if (secretKey.size() != kSecretKeyBytes) return Err("Ed25519 secret key must be 64 bytes");
  std::string publicKey(kPublicKeyBytes, '\0');
  // Copies the public half stored in the secret key; it is not recomputed from the seed.
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(publicKey.data()), Bytes(secretKey));
  return publicKey;
}

Result<std::string> Sign(std::string_view secretKey, std::string_view message) {
  RETURN_IF_ERROR(Init());
  if (secretKey.size() != kSecretKeyBytes) return Err("Ed25519 secret key must be 64 bytes");
  std::string signature(kSignatureBytes, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr, Bytes(message), message.size(),
                       Bytes(secretKey));
  return signature;
}

bool VerifySignature(std::string_view publicKey, std::string_view message, std::string_view signature) {
  // A failed initialisation or a wrong length counts as an invalid signature, so callers get no
  // separate error.
  if (!Init() || publicKey.size() != kPublicKeyBytes || signature.size() != kSignatureBytes) return false;
  return crypto_sign_verify_detached(Bytes(signature), Bytes(message), message.size(), Bytes(publicKey)) == 0;
}

}  // namespace calverin::update
