// Trust on OpenSSL: curl's system CA bundle, and the extra CAs added to each TLS context.
//
// curl builds a certificate store for the first connection of a session and keeps it for
// the session's later connections (its CA cache), but only when the store comes from one
// CA file: a certificate directory beside it, or a CA blob, makes it build and parse the
// whole store anew for every connection, some 20 to 30 ms of CPU. So the system store is
// used as curl's bundle file alone, and the extra certificates, parsed once here, are added
// to the store of the session's first TLS context, which curl then keeps.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "core/file_io.h"
#include "net/https_trust.h"

namespace calverin::net {
namespace {

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Every certificate in the PEM text.
std::vector<Certificate> parseCertificates(const std::string& pem) {
  std::vector<Certificate> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return out;
}

class OpenSSLTrust final : public Trust {
 public:
  explicit OpenSSLTrust(std::vector<Certificate> extra) : extra_(std::move(extra)) {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    systemBundle_ = info != nullptr && info->cainfo != nullptr;
  }

  Status Apply(void* handle) const override {
    CURL* easy = static_cast<CURL*>(handle);
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without a bundle file of its own, curl's directory is the system store.
    if (rc == CURLE_OK && systemBundle_) rc = curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (rc == CURLE_OK && !extra_.empty()) {
      rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, addExtra);
      if (rc == CURLE_OK) {
        rc = curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, const_cast<OpenSSLTrust*>(this));
      }
    }
    if (rc != CURLE_OK) return Err(Errorf("configure TLS trust: {}", curl_easy_strerror(rc)));
    return OkStatus();
  }

 private:
  static CURLcode addExtra(CURL*, void* sslctx, void* self) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
    // The store takes its own reference to each certificate, which OpenSSL counts
    // atomically, so contexts on several threads may add the same ones; a certificate the
    // store already has is skipped.
    for (const Certificate& cert : static_cast<const OpenSSLTrust*>(self)->extra_) {
      X509_STORE_add_cert(store, cert.get());
    }
    ERR_clear_error();
    return CURLE_OK;
  }

  std::vector<Certificate> extra_;
  bool systemBundle_ = false;
};

}  // namespace

Result<std::shared_ptr<const Trust>> Trust::Load(const std::string& extraCAFile) {
  std::vector<Certificate> extra;
  if (!extraCAFile.empty()) {
    const std::string what = fmt::format("read extra CA file {}", Quote(extraCAFile));
    ASSIGN_OR_RETURN(const std::string pem, ReadFile(extraCAFile), what);
    extra = parseCertificates(pem);
    if (extra.empty()) return Err(Wrap(what, Error("no certificates found")));
  }
  return std::make_shared<OpenSSLTrust>(std::move(extra));
}

}  // namespace calverin::net
