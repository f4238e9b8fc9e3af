/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and writes them out as PEM files. The
 * constructor builds a self-signed CA and keeps its key and certificate in Impl; Issue then signs
 * server certificates with them. Both paths keep one order (key, unsigned certificate, extensions,
 * signature, files), because the signature covers the fields and extensions set before it.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace calverin::testing {
namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return key;
}

// The context names both certificates, so that "hash" can be worked out from the subject's key and
// "keyid" copied from the issuer's key identifier. X509_add_ext stores a copy, which is why ext is
// freed here.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
              int notBeforeDays, int notAfterDays) {
  static std::atomic<long> serial{1};
  X509* cert = X509_new();
  // The encoded version counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Both offsets are seconds from now: -1 day becomes -86400, a start that has already passed.
  X509_gmtime_adj(X509_getm_notBefore(cert), static_cast<long>(notBeforeDays) * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert), static_cast<long>(notAfterDays) * 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself, as a self-signed CA must.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

void WritePem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.string().c_str(), "wb");
  Check(f != nullptr, "open PEM file");
  if (cert) PEM_write_X509(f, cert);
  if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so this also cleans up when the constructor throws before the
  // certificate exists.
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCA::TestCA(const std::filesystem::path& dir, const std::string& name)
    : impl_(std::make_unique<Impl>()), dir_(dir), name_(name) {
  impl_->key = NewKey();
  impl_->cert = NewCert(impl_->key, name + " test CA", nullptr, nullptr, -1, 3650);
  AddExtension(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Issue needs this identifier on the CA: its "keyid" extension copies it into each server
  // certificate.
  AddExtension(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  Check(X509_sign(impl_->cert, impl_->key, EVP_sha256()) > 0, "sign CA");
  caFile_ = dir_ / (name_ + "-ca.pem");
  WritePem(caFile_, impl_->cert, nullptr);
}

// Defined here because deleting Impl through the unique_ptr needs the complete type.
TestCA::~TestCA() = default;

ServerCertFiles TestCA::Issue(const std::string& label, const ServerCertOptions& options) {
  EVP_PKEY* key = NewKey();
  const std::string cn = options.dnsNames.empty() ? options.ipAddresses.front()
                                                  : options.dnsNames.front();
  X509* cert = NewCert(key, cn, impl_->cert, impl_->key, options.notBeforeDays,
                       options.notAfterDays);
  std::string san;
  for (const auto& d : options.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : options.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  if (!san.empty()) AddExtension(cert, impl_->cert, NID_subject_alt_name, san);
  AddExtension(cert, impl_->cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, impl_->cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, impl_->cert, NID_authority_key_identifier, "keyid");
  Check(X509_sign(cert, impl_->key, EVP_sha256()) > 0, "sign server certificate");
  ServerCertFiles files{dir_ / (name_ + "-" + label + ".pem"),
                        dir_ / (name_ + "-" + label + "-key.pem")};
  WritePem(files.certFile, cert, nullptr);
  WritePem(files.keyFile, nullptr, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace calverin::testing
