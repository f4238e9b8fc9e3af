// A signature checker whose answers the test sets per package file name: every other package
// is validly signed by "Calverin". Each check is reported to `onCheck` (the installer's tests
// log it beside the outside programs' calls, to see the order of the steps).
//
// Thread-safety: set the answers and onCheck before the checker is used; Check may then run
// on any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "update/authenticode.h"

namespace calverin::testing {

class FakeSignatures final : public update::SignatureChecker {
 public:
  static update::SignatureCheck Signed(std::string signer) {
    return {.outcome = update::SignatureOutcome::kValid, .signer = std::move(signer)};
  }

  // The answer for packages whose file name is `fileName`.
  void Set(const std::string& fileName, Result<update::SignatureCheck> answer) {
    answers_.insert_or_assign(fileName, std::move(answer));
  }

  std::function<void(const std::filesystem::path&)> onCheck;

  Result<update::SignatureCheck> Check(const Context& ctx, const std::filesystem::path& package) const override {
    if (onCheck) onCheck(package);
    RETURN_IF_ERROR(ctx.Check());
    if (auto it = answers_.find(package.filename().string()); it != answers_.end()) return it->second;
    return Signed("Calverin");
  }

 private:
  std::map<std::string, Result<update::SignatureCheck>> answers_;
};

}  // namespace calverin::testing
