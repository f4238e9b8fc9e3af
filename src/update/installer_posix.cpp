// Packages installed by the Windows Installer exist on Windows only: here the system
// programs are not found, and a package hold only keeps the file open (POSIX has no share
// modes); the steps themselves are exercised with fake programs in tests.
#include <fcntl.h>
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

}  // namespace

const ProgramLocator& SystemPrograms() {
  static const NoPrograms programs;
  return programs;
}

Result<PackageHold> PackageHold::Take(const std::filesystem::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(Wrap(fmt::format("open {}", package.string()), SystemError(errno)));
  return PackageHold(fd);
}

PackageHold::~PackageHold() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
}

}  // namespace calverin::update
