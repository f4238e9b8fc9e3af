/*
 * Builds the simulator's certificate chain with OpenSSL: a CA key and certificate, read from the
 * state directory or made new, and server certificates signed by that CA. Both kinds of
 * certificate take the same path: a fresh key, an unsigned shell from NewCert, the extensions, and
 * Sign last, because the signature covers everything set before it. LoadOrCreate fills the CA key
 * and certificate that IssueServer signs with. Failures travel back as error values.
 */
#include "sim_pki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>

#include <fmt/ranges.h>
#include <sstream>

namespace calverin::cloudsim {
namespace {

namespace fs = std::filesystem;

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The newest OpenSSL error as text, for messages that say which step failed.
Error OpenSSLError(std::string_view what) {
  // ERR_get_error takes the oldest entry from this thread's queue; the rest is dropped so that a
  // later failure doesn't report a leftover from this one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Error(std::string(what));
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return Errorf("{}: {}", what, text);
}

Result<KeyPtr> NewKey() {
  // Sign's length check depends on this curve: r and s of P-256 take at most 32 bytes, so another
  // curve needs another number there.
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Err(OpenSSLError("generate key"));
  return key;
}

Result<std::string> ReadSmallFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(Errorf("read {}: cannot open the file", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err(Errorf("read {}: read failed", path.string()));
  return text.str();
}

// The value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag. The context names both certificates because "hash" is computed from the subject's public
// key and "keyid" is taken from the issuer, so the key must be set before this is called.
Status AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return Err(OpenSSLError(fmt::format("certificate extension {}", value)));
  // X509_add_ext stores a copy, so ext is freed whether or not the call worked; -1 appends it.
  const int added = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (added != 1) return Err(OpenSSLError("add certificate extension"));
  return OkStatus();
}

// A certificate shell: random serial, validity window, subject, issuer and public key.
Result<X509Ptr> NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                        long notBeforeDays, long notAfterDays) {
  X509Ptr cert(X509_new());
  if (!cert) return Err(OpenSSLError("new certificate"));
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return Err(OpenSSLError("certificate serial"));
  serial[0] &= 0x7F;  // a positive INTEGER
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet = bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(bn);
  if (!serialSet) return Err(OpenSSLError("certificate serial"));
  // Versions count from 0, so 2 means X.509 v3, which extensions require. Days become seconds
  // relative to now: -1 gives -86400, and 3650 gives 315,360,000, which still fits a 32-bit long.
  if (X509_set_version(cert.get(), 2) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeDays * 86400) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterDays * 86400) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    return Err(OpenSSLError("fill certificate"));
  }
  // This pointer refers to the name inside the certificate, so the entries are added in place.
  // They must be there before the issuer is set: with a null issuer the finished subject is copied
  // as issuer, which makes the certificate self-issued.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("Calverin cloud simulator"),
                                 -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) != 1) {
    return Err(OpenSSLError("certificate name"));
  }
  return cert;
}

// Signs the certificate with the issuer's key. The agent's Windows build is tested under
// Wine, whose certificate chain engine refuses an ECDSA signature whose r or s is shorter
// than the curve's 32 bytes (valid DER, which Windows and OpenSSL accept); about one
// signature in a hundred is. ECDSA signatures are random, so signing again gives one of full
// length, and the simulator's chains verify everywhere.
Status Sign(X509* cert, EVP_PKEY* issuerKey, std::string_view what) {
  for (int attempt = 0; attempt < 64; ++attempt) {
    if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) return Err(OpenSSLError(what));
    const ASN1_BIT_STRING* signature = nullptr;
    X509_get0_signature(&signature, nullptr, cert);
    const unsigned char* der = ASN1_STRING_get0_data(signature);
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, ASN1_STRING_length(signature));
    if (parsed == nullptr) return OkStatus();  // not ECDSA
    // BN_num_bytes leaves out leading zero bytes: an r that starts with one counts 31 and causes
    // another round, where X509_sign replaces the signature. Each value is short about once in 256
    // times, so 64 misses in a row are practically impossible.
    const bool fullLength = BN_num_bytes(ECDSA_SIG_get0_r(parsed)) == 32 &&
                            BN_num_bytes(ECDSA_SIG_get0_s(parsed)) == 32;
    ECDSA_SIG_free(parsed);
    if (fullLength) return OkStatus();
  }
  return Err(Errorf("{}: no full-length signature in 64 attempts", what));
}

Result<std::string> CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Err(OpenSSLError("encode certificate"));
  char* data = nullptr;
  // The data belongs to the BIO and goes away with it, so the text is copied into a string before
  // returning.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

Result<std::string> KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Err(OpenSSLError("encode key"));
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

void X509Free::operator()(X509* cert) const { X509_free(cert); }
void KeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<Pki> Pki::LoadOrCreate(const std::optional<fs::path>& stateDir) {
  Pki pki;
  const fs::path certFile = stateDir ? *stateDir / "ca.pem" : fs::path();
  const fs::path keyFile = stateDir ? *stateDir / "ca-key.pem" : fs::path();
  std::error_code ec;
  // Both files must be present. If only one is, as after a stop between the two writes below, a
  // new pair is made and replaces it, and agents that trusted an earlier CA must be given the new
  // file.
  if (stateDir && fs::exists(certFile, ec) && fs::exists(keyFile, ec)) {
    ASSIGN_OR_RETURN(std::string certText, ReadSmallFile(certFile), "load simulator CA");
    ASSIGN_OR_RETURN(std::string keyText, ReadSmallFile(keyFile), "load simulator CA");
    // These BIOs read the strings in place, so both texts must stay unchanged until the PEM
    // parsing is done; certText is moved away only after that.
    BioPtr certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
    BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
    if (!certBio || !keyBio) return Err(OpenSSLError("load simulator CA"));
    pki.caCert_.reset(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
    pki.caKey_.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    if (!pki.caCert_ || !pki.caKey_) {
      return Err(OpenSSLError(fmt::format("load simulator CA from {}", stateDir->string())));
    }
    // A mismatched pair would still sign server certificates, but no agent trusting ca.pem could
    // verify them.
    if (X509_check_private_key(pki.caCert_.get(), pki.caKey_.get()) != 1) {
      return Err(Errorf("load simulator CA from {}: the key does not match the certificate",
                        stateDir->string()));
    }
    pki.caPem_ = std::move(certText);
    return pki;
  }

  ASSIGN_OR_RETURN(pki.caKey_, NewKey(), "make simulator CA");
  ASSIGN_OR_RETURN(pki.caCert_, NewCert(pki.caKey_.get(), "Calverin cloud simulator CA", nullptr, -1, 3650),
                   "make simulator CA");
  X509* ca = pki.caCert_.get();
  // pathlen:0 lets this CA sign server certificates but no further CA below it.
  RETURN_IF_ERROR(AddExtension(ca, ca, NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
  RETURN_IF_ERROR(AddExtension(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign"));
  // IssueServer's "keyid" extension refers to this identifier, so it has to be in the CA
  // certificate before any server certificate is made.
  RETURN_IF_ERROR(AddExtension(ca, ca, NID_subject_key_identifier, "hash"));
  RETURN_IF_ERROR(Sign(ca, pki.caKey_.get(), "sign simulator CA"));
  ASSIGN_OR_RETURN(pki.caPem_, CertPem(ca));
  if (stateDir) {
    // The key first: a certificate without its key would be useless at the next start.
    ASSIGN_OR_RETURN(std::string keyText, KeyPem(pki.caKey_.get()));
    RETURN_IF_ERROR(WriteFileAtomically(keyFile, keyText, fs::perms::owner_read | fs::perms::owner_write),
                    "keep simulator CA");
    RETURN_IF_ERROR(WriteFileAtomically(certFile, pki.caPem_,
                                        fs::perms::owner_read | fs::perms::owner_write |
                                            fs::perms::group_read | fs::perms::others_read),
                    "keep simulator CA");
  }
  return pki;
}

Result<ServerIdentity> Pki::IssueServer(const std::vector<std::string>& dnsNames,
                                        const std::vector<std::string>& ipAddresses) const {
  ServerIdentity id;
  ASSIGN_OR_RETURN(id.key, NewKey(), "make server key");
  const std::string cn = dnsNames.empty() ? (ipAddresses.empty() ? "localhost" : ipAddresses.front())
                                          : dnsNames.front();
  ASSIGN_OR_RETURN(id.cert, NewCert(id.key.get(), cn, caCert_.get(), -1, 365), "make server certificate");
  std::vector<std::string> names;
  for (const auto& d : dnsNames) names.push_back(fmt::format("DNS:{}", d));
  for (const auto& ip : ipAddresses) names.push_back(fmt::format("IP:{}", ip));
  const std::string san = fmt::format("{}", fmt::join(names, ","));
  X509* cert = id.cert.get();
  if (!san.empty()) RETURN_IF_ERROR(AddExtension(cert, caCert_.get(), NID_subject_alt_name, san));
  RETURN_IF_ERROR(AddExtension(cert, caCert_.get(), NID_basic_constraints, "critical,CA:FALSE"));
  RETURN_IF_ERROR(AddExtension(cert, caCert_.get(), NID_key_usage, "critical,digitalSignature"));
  RETURN_IF_ERROR(AddExtension(cert, caCert_.get(), NID_ext_key_usage, "serverAuth"));
  RETURN_IF_ERROR(AddExtension(cert, caCert_.get(), NID_authority_key_identifier, "keyid"));
  RETURN_IF_ERROR(Sign(cert, caKey_.get(), "sign server certificate"));
  return id;
}

}  // namespace calverin::cloudsim
