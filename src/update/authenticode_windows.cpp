// Windows' own Authenticode check, in the updater's process.
#include <windows.h>
#include <wincrypt.h>
#include <wintrust.h>
#include <softpub.h>

#include <vector>

#include "core/defer.h"
#include "core/off_thread.h"
#include "core/winutf.h"
#include "update/authenticode.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

// What WinVerifyTrust answers for a file that carries no signature to judge.
bool IsUnsigned(LONG status) {
  return status == TRUST_E_NOSIGNATURE || status == TRUST_E_SUBJECT_FORM_UNKNOWN || status == TRUST_E_PROVIDER_UNKNOWN;
}

Error TrustError(LONG status) {
  const auto code = static_cast<long long>(static_cast<DWORD>(status));
  return Wrap(fmt::format("WinVerifyTrust 0x{:08X}", static_cast<DWORD>(status)), SystemError(code));
}

// The signature, the file's hash and the chain to a trusted root, with revocation checked
// for every certificate but the root; offline revocation servers are judged by Windows'
// Authenticode policy. No window: the updater has no one to ask.
LONG VerifyTrust(const std::wstring& path) {
  WINTRUST_FILE_INFO file{};
  file.cbStruct = sizeof file;
  file.pcwszFilePath = path.c_str();
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_IGNORE;
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  return WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
}

// The subject common name of the certificate that made the file's signature.
Result<std::string> SignerCommonName(const std::wstring& path) {
  DWORD encoding = 0, content = 0, format = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_FILE, path.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &content, &format, &store, &message, nullptr)) {
    return Err(Wrap("read the signature", LastSystemError()));
  }
  Defer close([&] {
    CryptMsgClose(message);
    CertCloseStore(store, 0);
  });
  DWORD size = 0;
  if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size)) {
    return Err(Wrap("read the signer", LastSystemError()));
  }
  std::vector<unsigned char> buffer(size);
  if (!CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
    return Err(Wrap("read the signer", LastSystemError()));
  }
  const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
  CERT_INFO wanted{};
  wanted.Issuer = signer->Issuer;
  wanted.SerialNumber = signer->SerialNumber;
  PCCERT_CONTEXT certificate =
      CertFindCertificateInStore(store, encoding, 0, CERT_FIND_SUBJECT_CERT, &wanted, nullptr);
  if (certificate == nullptr) return Err(Wrap("find the signer's certificate", LastSystemError()));
  Defer freeCertificate([&] { CertFreeCertificateContext(certificate); });
  auto* commonName = const_cast<char*>(szOID_COMMON_NAME);
  const DWORD length = CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, commonName, nullptr, 0);
  std::wstring name(length, L'\0');
  CertGetNameStringW(certificate, CERT_NAME_ATTR_TYPE, 0, commonName, name.data(), length);
  while (!name.empty() && name.back() == L'\0') name.pop_back();
  return WideToUtf8(name);
}

SignatureCheck CheckFile(const std::wstring& path) {
  const LONG status = VerifyTrust(path);
  SignatureCheck check;
  if (IsUnsigned(status)) {
    check.outcome = SignatureOutcome::kUnsigned;
    check.reason = Wrap("the package is not signed", TrustError(status));
    return check;
  }
  auto signer = SignerCommonName(path);
  if (signer) check.signer = std::move(*signer);
  if (status != ERROR_SUCCESS) {
    check.outcome = SignatureOutcome::kNotValid;
    check.reason = TrustError(status);
  } else if (!signer) {
    // Windows accepted a signature whose signer cannot be read: it cannot be compared.
    check.outcome = SignatureOutcome::kNotValid;
    check.reason = std::move(signer).error();
  } else {
    check.outcome = SignatureOutcome::kValid;
  }
  return check;
}

class WindowsSignatures final : public SignatureChecker {
 public:
  Result<SignatureCheck> Check(const Context& ctx, const fs::path& package) const override {
    RETURN_IF_ERROR(ctx.Check());
    // WinVerifyTrust may fetch revocation lists and cannot be interrupted: the caller stops
    // waiting when its context ends.
    std::function<Result<SignatureCheck>()> check = [path = package.wstring()]() -> Result<SignatureCheck> {
      return CheckFile(path);
    };
    if (auto done = WaitOffThread(ctx, SteadyClock::time_point::max(), std::move(check))) return std::move(*done);
    return Err(ctx.Err().value_or(Error::Cancelled()));
  }
};

}  // namespace

const SignatureChecker& SystemSignatures() {
  static const WindowsSignatures signatures;
  return signatures;
}

}  // namespace calverin::update
