// Which servers the HTTPS engine trusts: the system's certificate store plus, when the
// build or a caller names one, an extra CA bundle (the local cloud simulator's CA, a test
// CA). The bundle is read and checked once, when the engine is made; every connection then
// verifies the server against both. This is the engine's one place for trust: the TLS
// library's specifics live in one unit per library (https_trust_openssl.cpp,
// https_trust_windows.cpp for Schannel).
//
// Thread-safety: a Trust is immutable after Load and safe to share.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"

namespace calverin::net {

class Trust {
 public:
  // An empty path: the system store alone. Fails with "read extra CA file \"<path>\":
  // <cause>" when the bundle cannot be read or holds no certificate.
  static Result<std::shared_ptr<const Trust>> Load(const std::string& extraCAFile);
  virtual ~Trust() = default;

  // Sets up one libcurl transfer handle (a CURL*) to verify servers against this trust.
  virtual Status Apply(void* easy) const = 0;

  // Checks the server of the handle's connection once it stands and before a request is
  // sent on it; `host` is the URL's host (a name or an address literal). For TLS libraries
  // that verify during the handshake (OpenSSL) there is nothing left to do; Schannel's own
  // check cannot take extra anchors, so there the whole check happens here.
  virtual Status Verify(void* easy, const std::string& host) const { return OkStatus(); }
};

}  // namespace calverin::net
