// The Linux machine-bound protector: XChaCha20-Poly1305 (libsodium's
// crypto_aead_xchacha20poly1305_ietf) under a 32-byte machine key.
//
// Machine key: 32 random bytes in a file of exactly that size, mode 0600, in a directory of
// mode 0700 outside the data directory (default /etc/calverin/print-agent.key). It is made
// on first use: written to a temporary file, flushed, then hard-linked to its name, so two
// processes racing to create it agree on the one that got there first. A key file of any
// other size is an error, never silently replaced, because replacing it would make every
// protected file unreadable. The key is never logged or put into an error text.
//
// Protected data layout (all offsets in bytes):
//   0..3    "CVP" followed by the format version 0x01; these four bytes are also the
//           authenticated additional data, so the version cannot be swapped unnoticed
//   4..27   the 24-byte random nonce
//   28..    the ciphertext followed by the 16-byte Poly1305 tag
// Data from another machine's key or damaged anywhere fails authentication with
// "protected data cannot be decrypted with this machine's key".
#pragma once

#include <filesystem>
#include <memory>

#include "core/log.h"
#include "storage/protector.h"

namespace calverin::storage {

inline constexpr const char* kDefaultMachineKeyPath = "/etc/calverin/print-agent.key";

// A protector whose machine key lives at `keyFile`. An existing key file that others may
// read is tightened to 0600 when it is first read, with a warning on `logger` (standard
// error when null).
std::shared_ptr<Protector> NewKeyFileProtector(std::filesystem::path keyFile,
                                               std::shared_ptr<Logger> logger = nullptr);

}  // namespace calverin::storage
