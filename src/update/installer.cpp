#include "update/installer.h"

#include <memory>
#include <optional>

#include "core/file_io.h"
#include "core/strings.h"
#include "update/process.h"
#include "update/version.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

using strings::EqualFold;
using strings::TrimSpace;

// msiexec's exit status for a product that is not installed (ERROR_UNKNOWN_PRODUCT).
constexpr long long kErrorUnknownProduct = 1605;
// msiexec's exit status for a finished installation that replaces some files in use at the next
// restart (ERROR_SUCCESS_REBOOT_REQUIRED), which /norestart leaves to the machine's owner. The
// updater itself runs from the folder that the package updates, so an update always meets it.
constexpr long long kErrorSuccessRebootRequired = 3010;

// Marks checkPrevious's refusals, to tell them from a rollback that ran and failed.
class RollbackRefusal final : public ErrorDetail {};
const std::shared_ptr<const ErrorDetail>& RefusalDetail() {
  static const std::shared_ptr<const ErrorDetail> detail = std::make_shared<RollbackRefusal>();
  return detail;
}

}  // namespace

std::string_view ProgramName(SystemProgram program) {
  switch (program) {
    case SystemProgram::kMsiexec: return "msiexec.exe";
    case SystemProgram::kServiceControl: return "sc.exe";
  }
  return "";
}

Status Installer::VerifyAuthenticode(const Context& ctx, const fs::path& package, std::string_view publisher) const {
  ASSIGN_OR_RETURN(const SignatureCheck check, signatures_.Check(ctx, package), "check Authenticode signature");
  if (check.outcome != SignatureOutcome::kValid) {
    static constexpr const char* kNotValid = "installer Authenticode signature is not valid";
    if (check.reason) return Err(Error::WithCause(std::string(kNotValid), *check.reason));
    return Err(kNotValid);
  }
  if (!TrimSpace(publisher).empty() && !EqualFold(TrimSpace(check.signer), TrimSpace(publisher))) {
    return Err(Errorf("installer publisher does not match {}", TrimSpace(publisher)));
  }
  return OkStatus();
}

Status Installer::msiexec(const Context& ctx, std::string_view action, const fs::path& package,
                          std::string_view failure, long long alsoFine) const {
  ASSIGN_OR_RETURN(const fs::path program, programs_.Locate(SystemProgram::kMsiexec), std::string(failure));
  auto run = RunProgram(ctx, program, {std::string(action), PathToUtf8(package), "/qn", "/norestart"},
                        Collect::kStdoutAndStderr);
  if (!run) return Err(Error::WithCause(fmt::format("{}: {} ()", failure, run.error().Message()), run.error()));
  if (!run->exit && run->exitCode != alsoFine && run->exitCode != kErrorSuccessRebootRequired) {
    const Error& cause = run->exit.error();
    return Err(Error::WithCause(fmt::format("{}: {} ({})", failure, cause.Message(), TrimSpace(run->output)), cause));
  }
  return OkStatus();
}

Status Installer::checkPrevious(const Context& ctx, const fs::path& previous, std::string_view publisher) const {
  auto refuse = [&](const Error& why) -> Status {
    return Err(Error::WithDetail("rollback package " + PathToUtf8(previous.filename()) + ": " + why.Message(),
                                 RefusalDetail(), why));
  };
  if (auto signature = VerifyAuthenticode(ctx, previous, publisher); !signature) return refuse(signature.error());
  auto version = packages_.ProductVersion(previous);
  if (!version) return refuse(Wrap("read its version", version.error()));
  // A signed package of another release (an older one with a known fault above all) must not
  // come back in place of the installed one.
  if (auto order = internal::compareVersions(*version, release_); !order || *order != 0) {
    return refuse(Errorf("it installs version {}, not the installed {}", Quote(*version), release_));
  }
  return OkStatus();
}

Status Installer::installRollback(const Context& ctx, const fs::path& failed, const fs::path& previous,
                                  std::string_view publisher) const {
  RETURN_IF_ERROR(VerifyAuthenticode(ctx, failed, publisher));
  RETURN_IF_ERROR(checkPrevious(ctx, previous, publisher));
  // A failed version that is not installed leaves nothing to remove, and the previous one
  // must still come back: an install whose transaction failed may already have removed it
  // (the upgrade replaces it), and not every Windows Installer restores it.
  RETURN_IF_ERROR(msiexec(ctx, "/x", failed, "remove failed version", kErrorUnknownProduct));
  return msiexec(ctx, "/i", previous, "restore previous version");
}

Status Installer::WaitForServiceHealthy(const Context& ctx) const {
  auto sc = programs_.Locate(SystemProgram::kServiceControl);
  auto next = SteadyClock::now();
  for (;;) {
    if (sc) {
      auto run = RunProgram(ctx, *sc, {"query", std::string(kServiceName)}, Collect::kStdoutAndStderr);
      if (run && run->exit && run->output.find("RUNNING") != std::string::npos) return OkStatus();
    }
    next += timing_.healthPoll;
    if (!ctx.SleepUntil(next)) return Err("Calverin Print Agent service is not running");
  }
}

Status Installer::InstallMSI(const Context& ctx, const fs::path& installer, std::string_view publisher,
                             const fs::path& rollback) const {
  // A user's program must not swap a package between its check and its installation.
  ASSIGN_OR_RETURN(const PackageHold heldInstaller, PackageHold::Take(installer));
  PackageHold heldRollback;
  std::optional<Error> rollbackRefused;  // why the previous package cannot be used
  if (!rollback.empty()) {
    if (auto held = PackageHold::Take(rollback)) {
      heldRollback = std::move(*held);
    } else {
      rollbackRefused = Wrap("rollback package " + PathToUtf8(rollback.filename()), held.error());
    }
  }
  // Restores the previous version after a failure; a previous package that fails its checks
  // is never installed, and the failure then says why nothing was rolled back. Any other
  // failure of the rollback itself goes unreported, as before: the update's failure is the
  // news.
  auto rollBack = [&](Error failure) -> Error {
    if (rollback.empty()) return failure;
    if (!rollbackRefused) {
      auto restored = installRollback(ctx, installer, rollback, publisher);
      if (restored || !As<RollbackRefusal>(restored.error())) return failure;
      rollbackRefused = restored.error();
    }
    return Error::WithCause(fmt::format("{}; not rolled back: {}", failure.Message(), rollbackRefused->Message()),
                            failure);
  };

  RETURN_IF_ERROR(VerifyAuthenticode(ctx, installer, publisher));
  if (auto installed = msiexec(ctx, "/i", installer, "install update"); !installed) {
    // The rollback shares the overall limit: a hung msiexec must not keep the updater alive.
    return Err(rollBack(installed.error()));
  }
  auto [healthCtx, cancel] = WithTimeout(ctx, timing_.healthWait);
  auto healthy = WaitForServiceHealthy(healthCtx);
  cancel();
  if (healthy) return OkStatus();
  return Err(rollBack(Wrap("updated service did not become healthy", healthy.error())));
}

PackageHold& PackageHold::operator=(PackageHold&& other) noexcept {
  if (this != &other) {
    PackageHold old(handle_);
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

}  // namespace calverin::update
