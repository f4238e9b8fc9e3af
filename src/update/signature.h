// Ed25519 as the update manifest uses it (RFC 8032, plain: no pre-hashing, no context):
// key pairs and signatures for the publisher's tool, verification for the update client.
// Keys and signatures are raw bytes here; the manifest and the build setting carry them in
// standard Base64.
//
// Thread-safety: pure functions (libsodium is initialised on first use).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin::update {

inline constexpr size_t kPublicKeyBytes = 32;
inline constexpr size_t kSecretKeyBytes = 64;  // the 32-byte seed followed by the public key
inline constexpr size_t kSignatureBytes = 64;

struct KeyPair {
  std::string publicKey;
  std::string secretKey;
};

// A new key pair from the system's random source.
Result<KeyPair> GenerateKeyPair();
// The public half of a secret key; fails unless it is kSecretKeyBytes long.
Result<std::string> PublicKeyOf(std::string_view secretKey);
// The 64-byte signature of `message`.
Result<std::string> Sign(std::string_view secretKey, std::string_view message);
// Whether `signature` is a valid signature of `message` by `publicKey`.
bool VerifySignature(std::string_view publicKey, std::string_view message, std::string_view signature);

}  // namespace calverin::update
