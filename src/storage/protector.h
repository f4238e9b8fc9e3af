// Encryption of the files in the data directory, bound to this machine.
//
// Windows: DPAPI with CRYPTPROTECT_LOCAL_MACHINE (protector_windows.cpp). A file holds
// exactly the system's data-protection blob, nothing of our own around it.
//
// Linux: XChaCha20-Poly1305 under a 32-byte machine key (protector_sodium.cpp). The key is
// kept owner-only outside the data directory and created on first use; the file format is
// described in protector_sodium.h.
//
// On both platforms empty input fails with "empty DPAPI input" (an empty file fails to load
// with that message), and data protected on another machine, or damaged, fails with an
// error that is never the store's not-configured error.
//
// Thread-safety: protectors are safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin::storage {

class Protector {
 public:
  virtual ~Protector() = default;
  // Plain bytes to protected bytes.
  virtual Result<std::string> Protect(std::string_view plain) = 0;
  // Protected bytes back to plain bytes.
  virtual Result<std::string> Unprotect(std::string_view protectedData) = 0;
};

// The platform's machine-bound protector, as the service uses it. Never fails here: on
// Linux the machine key is read (or created) on first use, and a problem with it is the
// error of that first Protect or Unprotect.
std::shared_ptr<Protector> NewMachineProtector();

// The message of empty input on every platform.
inline constexpr std::string_view kEmptyProtectorInput = "empty DPAPI input";

}  // namespace calverin::storage
