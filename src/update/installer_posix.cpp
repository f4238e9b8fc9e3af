// Packages installed by the Windows Installer exist on Windows only: here the system
// programs are not found, and a package hold only keeps the file open (POSIX has no share
// modes); the steps themselves are exercised with fake programs in tests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "update/installer.h"

namespace calverin::update {
namespace {

class NoPrograms final : public ProgramLocator {
 public:
  Result<std::filesystem::path> Locate(SystemProgram program) const override {
    return Err(Errorf("{} is a Windows program; this system installs updates with its package manager",
                      ProgramName(program)));
  }
};

class NoPackages final : public PackageReader {
 public:
  Result<std::string> ProductVersion(const std::filesystem::path&) const override {
    return Err("Windows Installer packages are read on Windows only");
  }
};

}  // namespace

const ProgramLocator& SystemPrograms() {
  static const NoPrograms programs;
  return programs;
}

const PackageReader& SystemPackages() {
  static const NoPackages packages;
  return packages;
}

Result<PackageHold> PackageHold::Take(const std::filesystem::path& package) {
  // No link is followed, and a FIFO does not block the open.
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) return Err(Errorf("{} is not a regular file", package.string()));
  if (fd < 0) return Err(Wrap(fmt::format("open {}", package.string()), SystemError(errno)));
  PackageHold hold(fd);
  struct stat st{};
  if (fstat(fd, &st) != 0) return Err(Wrap(fmt::format("inspect {}", package.string()), SystemError(errno)));
  if (!S_ISREG(st.st_mode)) return Err(Errorf("{} is not a regular file", package.string()));
  return hold;
}

PackageHold::~PackageHold() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

}  // namespace calverin::update
