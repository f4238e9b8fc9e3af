// Trust on Schannel: the system's certificate store plus the extra CAs, checked by us once
// the connection stands and before any request is sent on it.
//
// libcurl's Schannel backend cannot add anchors to the system's: a CA file makes it verify
// against that file alone (its own chain engine with the file as the exclusive root), and
// without one Schannel checks against the system store only. So libcurl is told not to
// verify, and Verify builds the chain itself with the default chain engine (the machine's
// and the user's roots, with Windows' root updates) and the extra CAs as an additional store:
// a chain that ends at one of the extra CAs, byte for byte, is trusted as if that CA were a
// system root. The SSL policy then checks the host name, validity and key usage; a host
// that is an address literal is matched against the certificate's IP address entries here,
// as Schannel's policy does not do that everywhere. Revocation is not checked, as on the
// OpenSSL path.
#include <windows.h>
#include <wincrypt.h>
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <curl/curl.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "core/defer.h"
#include "core/file_io.h"
#include "core/winutf.h"
#include "net/https_trust.h"
#include "net/ip.h"

namespace calverin::net {
namespace {

using Der = std::vector<unsigned char>;

// The SSL policy's check flag for an unknown root (SECURITY_FLAG_IGNORE_UNKNOWN_CA, which
// only wininet.h and winhttp.h define).
constexpr DWORD kIgnoreUnknownCA = 0x00000100;

// Every certificate in the PEM text, as DER.
std::vector<Der> parseCertificates(const std::string& pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<Der> out;
  size_t at = 0;
  for (;;) {
    const size_t begin = pem.find(kBegin, at);
    if (begin == std::string::npos) break;
    const size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string::npos) break;
    at = end + kEnd.size();
    const std::string block = pem.substr(begin, at - begin);
    DWORD size = 0;
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              nullptr, &size, nullptr, nullptr) ||
        size == 0) {
      continue;
    }
    Der der(size);
    if (!CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                              der.data(), &size, nullptr, nullptr)) {
      continue;
    }
    der.resize(size);
    // Only what parses as a certificate counts.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
    if (cert == nullptr) continue;
    CertFreeCertificateContext(cert);
    out.push_back(std::move(der));
  }
  return out;
}

// Why the SSL policy refused a chain, in words.
std::string policyRefusal(DWORD code) {
  switch (code) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(TRUST_E_CERT_SIGNATURE):
      return "issued by an untrusted authority";
    case static_cast<DWORD>(CERT_E_EXPIRED):
      return "expired or not yet valid";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH):
      return "issued for another host name";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE):
      return "not issued for server authentication";
    case static_cast<DWORD>(CRYPT_E_REVOKED):
      return "revoked";
    default:
      return fmt::format("refused (error 0x{:08x})", code);
  }
}

// Whether the certificate names the address in its subject alternative names.
bool namesAddress(PCCERT_CONTEXT cert, const IPAddress& ip) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                          cert->pCertInfo->rgExtension);
  if (ext == nullptr) return false;
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                           CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size)) {
    return false;
  }
  Defer freeNames([&] { LocalFree(names); });
  const size_t length = ip.is4() ? 4 : 16;
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice != CERT_ALT_NAME_IP_ADDRESS) continue;
    if (entry.IPAddress.cbData == length &&
        std::equal(ip.bytes.begin(), ip.bytes.begin() + length, entry.IPAddress.pbData)) {
      return true;
    }
  }
  return false;
}

class SchannelTrust final : public Trust {
 public:
  explicit SchannelTrust(std::vector<Der> extra) : extra_(std::move(extra)) {
    if (extra_.empty()) return;
    store_ = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
    for (const Der& der : extra_) {
      CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_USE_EXISTING, nullptr);
    }
  }
  ~SchannelTrust() override {
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  SchannelTrust(const SchannelTrust&) = delete;
  SchannelTrust& operator=(const SchannelTrust&) = delete;

  Status Apply(void* handle) const override {
    CURL* easy = static_cast<CURL*>(handle);
    CURLcode rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    if (rc != CURLE_OK) return Err(Errorf("configure TLS trust: {}", curl_easy_strerror(rc)));
    return OkStatus();
  }

  Status Verify(void* handle, const std::string& host) const override {
    const auto refused = [](std::string why) { return Err(Error("server certificate: " + std::move(why))); };
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(static_cast<CURL*>(handle), CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK ||
        session == nullptr || session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
      return refused("no TLS session to check");
    }
    PCCERT_CONTEXT leaf = nullptr;
    const SECURITY_STATUS queried = QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals),
                                                            SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
    if (queried != SEC_E_OK || leaf == nullptr) return refused("the server sent none");
    Defer freeLeaf([&] { CertFreeCertificateContext(leaf); });

    // The intermediates the server sent, and the extra CAs.
    HCERTSTORE additional = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (additional == nullptr) return refused(fmt::format("cannot build its chain (error {})", GetLastError()));
    Defer closeAdditional([&] { CertCloseStore(additional, 0); });
    if (leaf->hCertStore != nullptr) CertAddStoreToCollection(additional, leaf->hCertStore, 0, 0);
    if (store_ != nullptr) CertAddStoreToCollection(additional, store_, 0, 0);

    LPSTR serverAuth = const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = &serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (!CertGetCertificateChain(nullptr, leaf, nullptr, additional, &para, 0, nullptr, &chain) ||
        chain == nullptr) {
      return refused(fmt::format("cannot build its chain (error {})", GetLastError()));
    }
    Defer freeChain([&] { CertFreeCertificateChain(chain); });
    if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) return refused("cannot build its chain");

    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    const bool anchoredInExtra = isExtra(simple->rgpElement[simple->cElement - 1]->pCertContext);
    // What the chain engine found wrong, less what the extra anchor and our choice of no
    // revocation checking account for; the policy below names most of it in words.
    DWORD problems = chain->TrustStatus.dwErrorStatus &
                     ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (anchoredInExtra) problems &= ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT);

    const std::optional<IPAddress> address = ParseIP(host);
    std::wstring wideHost;
    if (!address) {
      auto wide = Utf8ToWide(host, true);
      if (!wide) return refused("host name is not valid text");
      wideHost = std::move(*wide);
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.fdwChecks = anchoredInExtra ? kIgnoreUnknownCA : 0;
    ssl.pwszServerName = address ? nullptr : wideHost.data();
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.dwFlags = anchoredInExtra ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) {
      return refused(fmt::format("cannot check its chain (error {})", GetLastError()));
    }
    if (status.dwError != 0) return refused(policyRefusal(status.dwError));
    if (problems & CERT_TRUST_IS_UNTRUSTED_ROOT) return refused(policyRefusal(CERT_E_UNTRUSTEDROOT));
    if (problems & CERT_TRUST_IS_PARTIAL_CHAIN) return refused(policyRefusal(CERT_E_CHAINING));
    if (problems & CERT_TRUST_IS_NOT_TIME_VALID) return refused(policyRefusal(CERT_E_EXPIRED));
    if (problems & CERT_TRUST_IS_REVOKED) return refused(policyRefusal(CRYPT_E_REVOKED));
    if (problems & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return refused(policyRefusal(CERT_E_WRONG_USAGE));
    if (problems != 0) return refused(fmt::format("chain refused (status 0x{:08x})", problems));
    if (address && !namesAddress(leaf, *address)) return refused(policyRefusal(CERT_E_CN_NO_MATCH));
    return OkStatus();
  }

 private:
  bool isExtra(PCCERT_CONTEXT cert) const {
    return std::any_of(extra_.begin(), extra_.end(), [&](const Der& der) {
      return der.size() == cert->cbCertEncoded && std::equal(der.begin(), der.end(), cert->pbCertEncoded);
    });
  }

  std::vector<Der> extra_;
  HCERTSTORE store_ = nullptr;  // extra_ as a store; read-only once made
};

}  // namespace

Result<std::shared_ptr<const Trust>> Trust::Load(const std::string& extraCAFile) {
  std::vector<Der> extra;
  if (!extraCAFile.empty()) {
    const std::string what = fmt::format("read extra CA file {}", Quote(extraCAFile));
    // The path is UTF-8, as every text in the program.
    const std::filesystem::path path(std::u8string(extraCAFile.begin(), extraCAFile.end()));
    ASSIGN_OR_RETURN(const std::string pem, ReadFile(path), what);
    extra = parseCertificates(pem);
    if (extra.empty()) return Err(Wrap(what, Error("no certificates found")));
  }
  return std::make_shared<SchannelTrust>(std::move(extra));
}

}  // namespace calverin::net
