// Authenticode packages are installed by the Windows updater only; the steps themselves
// are tested with a fake checker.
#include "update/authenticode.h"

namespace calverin::update {
namespace {

class NoSignatures final : public SignatureChecker {
 public:
  Result<SignatureCheck> Check(const Context&, const std::filesystem::path&) const override {
    return Err("Authenticode signatures are checked on Windows; this system installs updates with its package manager");
  }
};

}  // namespace

const SignatureChecker& SystemSignatures() {
  static const NoSignatures signatures;
  return signatures;
}

}  // namespace calverin::update
