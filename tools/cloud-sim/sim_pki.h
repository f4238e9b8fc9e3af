// The simulator's own certificate authority and the TLS server identity it issues, so that
// an agent built to trust the CA's file talks to the simulator over verified HTTPS exactly
// as it talks to the real cloud.
//
// The CA is an ECDSA P-256 key with a ten-year self-signed certificate. With a state
// directory it is kept there (ca-key.pem, mode 0600, and ca.pem) and reused at every start,
// so an agent whose build names the CA file keeps trusting a restarted simulator; without
// one it lives only as long as the process. The server certificate is issued afresh at
// every start, held in memory only, for the names the simulator answers to.
//
// Thread-safety: a Pki and a ServerIdentity are used by one thread at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace calverin::cloudsim {

struct X509Free {
  void operator()(X509* cert) const;
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct ServerIdentity {
  X509Ptr cert;
  KeyPtr key;
};

class Pki {
 public:
  // Loads the CA from stateDir when it holds one, otherwise makes a new one (and keeps it
  // there when stateDir is given).
  static Result<Pki> LoadOrCreate(const std::optional<std::filesystem::path>& stateDir);

  // A server certificate signed by the CA for these DNS names and IP addresses, valid from
  // a day ago for a year.
  Result<ServerIdentity> IssueServer(const std::vector<std::string>& dnsNames,
                                     const std::vector<std::string>& ipAddresses) const;

  // The CA certificate in PEM form: what agents are told to trust.
  const std::string& caPem() const { return caPem_; }

 private:
  X509Ptr caCert_;
  KeyPtr caKey_;
  std::string caPem_;
};

// Writes text to path atomically (a temporary file in the same directory, flushed, then
// renamed over the target) with the given permission bits; missing parent directories are
// created.
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view text,
                           std::filesystem::perms perms);

}  // namespace calverin::cloudsim
