// The updater's steps: check a package's Authenticode signature, install it silently with
// the Windows Installer, wait for the Print Agent service to run again, and otherwise remove
// the new version and reinstall the previous one.
//
// Both paths come from the desktop user's own download directory, so neither is trusted: a
// package must be a regular file (no link, device or directory), held against replacement
// from before its check to the end, and signed by the publisher; the previous package must
// also install exactly the release the updater belongs to (its ProductVersion), or the
// rollback is not done and the failed update is reported as it is.
//
// Signatures are checked in this process (update/authenticode.h). The outside programs
// (msiexec.exe, sc.exe) are found through a ProgramLocator: in production only in the Windows
// system directory, never through the search path, because the updater runs with
// administrator rights; tests point it at fake programs and a fake signature checker.
//
// Thread-safety: an Installer holds no mutable state; each step runs its programs one after
// the other on the calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "update/authenticode.h"

namespace calverin::update {

enum class SystemProgram { kMsiexec, kServiceControl };

// "msiexec.exe", "sc.exe".
std::string_view ProgramName(SystemProgram program);

class ProgramLocator {
 public:
  virtual ~ProgramLocator() = default;
  // The absolute path of the program.
  virtual Result<std::filesystem::path> Locate(SystemProgram program) const = 0;
};

// The system's own copies, in GetSystemDirectoryW. On other systems every lookup fails.
const ProgramLocator& SystemPrograms();

// The Windows service the updater waits for.
inline constexpr std::string_view kServiceName = "CalverinPrintAgent";

// What the updater reads from a package itself (after its signature holds).
class PackageReader {
 public:
  virtual ~PackageReader() = default;
  // The ProductVersion property of a Windows Installer package.
  virtual Result<std::string> ProductVersion(const std::filesystem::path& package) const = 0;
};

// The Windows Installer's own database reader (msi.dll). On other systems every read fails.
const PackageReader& SystemPackages();

struct InstallerTiming {
  // How long the updated service has to show RUNNING, and how often it is asked.
  std::chrono::milliseconds healthWait{30'000};
  std::chrono::milliseconds healthPoll{1'000};
};

class Installer {
 public:
  // `release`: the installed version, the only one a rollback may restore (the updater's
  // own version: it is installed with the release it belongs to); empty, none is.
  explicit Installer(const ProgramLocator& programs = SystemPrograms(),
                     const SignatureChecker& signatures = SystemSignatures(), InstallerTiming timing = {},
                     const PackageReader& packages = SystemPackages(), std::string release = {})
      : programs_(programs), signatures_(signatures), timing_(timing), packages_(packages),
        release_(std::move(release)) {}

  // Verifies and installs `installer`; on failure, with a rollback package given, removes
  // the new version and restores the previous one (within ctx, the overall limit) and
  // reports the install's failure. Both packages are held open against replacement from
  // before their check until the end (Windows).
  Status InstallMSI(const Context& ctx, const std::filesystem::path& installer, std::string_view publisher,
                    const std::filesystem::path& rollback) const;
  // A valid Authenticode signature whose signer's common name is `publisher` (trimmed,
  // letter case ignored); an empty publisher accepts any valid signature. An unsigned
  // package, and one whose signature Windows does not accept or cannot check, fails with
  // "installer Authenticode signature is not valid" (Windows' reason as its cause).
  Status VerifyAuthenticode(const Context& ctx, const std::filesystem::path& package,
                            std::string_view publisher) const;
  // Verifies both packages (the previous one with checkPrevious), removes the failed version
  // (unless it is not installed at all), installs the previous one.
  Status installRollback(const Context& ctx, const std::filesystem::path& failed,
                         const std::filesystem::path& previous, std::string_view publisher) const;
  // Whether the previous package may be restored: the signature as for the new one, then a
  // ProductVersion equal to the release. Fails with "rollback package <name>: <why>".
  Status checkPrevious(const Context& ctx, const std::filesystem::path& previous, std::string_view publisher) const;
  // Asks the service control tool every healthPoll until the service shows RUNNING or ctx
  // ends.
  Status WaitForServiceHealthy(const Context& ctx) const;

 private:
  // Runs msiexec on the package. Success is exit status 0, 3010 (done; files in use are
  // replaced at the next restart) or `alsoFine`.
  Status msiexec(const Context& ctx, std::string_view action, const std::filesystem::path& package,
                 std::string_view failure, long long alsoFine = 0) const;

  const ProgramLocator& programs_;
  const SignatureChecker& signatures_;
  InstallerTiming timing_;
  const PackageReader& packages_;
  std::string release_;
};

// Keeps a package from being replaced, renamed or deleted while it is held (Windows: open
// for reading, shared for reading only). Elsewhere it holds nothing. Take refuses anything
// but a regular file, and a path that is itself a link ("%s is not a regular file").
class PackageHold {
 public:
  PackageHold() = default;
  PackageHold(PackageHold&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  PackageHold& operator=(PackageHold&& other) noexcept;
  PackageHold(const PackageHold&) = delete;
  PackageHold& operator=(const PackageHold&) = delete;
  ~PackageHold();

  static Result<PackageHold> Take(const std::filesystem::path& package);

 private:
  explicit PackageHold(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = -1;
};

}  // namespace calverin::update
