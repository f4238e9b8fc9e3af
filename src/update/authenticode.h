// A package's Authenticode signature as Windows judges it, checked inside the updater's own
// process: the elevated updater runs no outside program for it, so nothing the (unelevated)
// user could plant, such as a module on PowerShell's per-user module path, answers for it.
//
// The production checker asks WinVerifyTrust (WINTRUST_ACTION_GENERIC_VERIFY_V2, the file's
// signature, its hash and the certificate chain up to a trusted root, revocation checked for
// the whole chain but the root as Windows' Authenticode policy allows) and reads the signer
// from the signature itself (CryptQueryObject, CryptMsgGetParam, CertGetNameStringW). Every
// caller that trusts a package asks here, through Installer::VerifyAuthenticode.
//
// Thread-safety: a checker holds no mutable state; Check may run on any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace calverin::update {

enum class SignatureOutcome {
  kValid,     // signed, unchanged, by a certificate that chains to a trusted root
  kUnsigned,  // no Authenticode signature at all
  kNotValid,  // signed, but the signature, the hash, the chain or the revocation check failed
};

struct SignatureCheck {
  SignatureOutcome outcome = SignatureOutcome::kNotValid;
  // The signing certificate's subject common name, as the signature carries it (empty
  // without a signature or without a common name).
  std::string signer;
  // Why the signature is not valid (Windows' own error, inspectable with SystemCode).
  std::optional<Error> reason;
};

class SignatureChecker {
 public:
  virtual ~SignatureChecker() = default;
  // The outcome for the file at `package`; an error only when the check could not be made
  // at all (the context ended, the path cannot be given to Windows).
  virtual Result<SignatureCheck> Check(const Context& ctx, const std::filesystem::path& package) const = 0;
};

// Windows' own check; on other systems every check fails (packages are installed on Windows).
const SignatureChecker& SystemSignatures();

}  // namespace calverin::update
