// calverin-print-agent-updater: installs one verified update package with administrator
// rights, waits for the Print Agent service to run again, and otherwise rolls back to the
// previous version. The desktop program starts it through the elevation prompt.
//
//   calverin-print-agent-updater --installer PATH [--rollback PATH]
//
// Options take one or two dashes and their value after "=" or as the next argument; parsing
// stops at the first argument that is not an option. The paths are used exactly as they
// arrive. Exit status 0 when the update is installed and the service runs; 1 with the
// failure on one line of the error output; 2 for a missing installer path or an unknown
// option (with the usage text). "help" or "h" prints the usage text and ends with 0.
//
// The program's logic lives here so that tests can run it in-process.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "update/installer.h"

namespace calverin::updater {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

// The limit of one whole run: install, health wait and rollback.
inline constexpr auto kOverallLimit = std::chrono::minutes(15);

struct Options {
  bool help = false;
  std::string installer;
  std::string rollback;
};

// Fails on an unknown option, an option without its value and malformed dashes.
Result<Options> ParseOptions(const std::vector<std::string>& args);

std::string Usage();

// Parses, installs, reports. `publisher` is the expected signer of the packages.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const update::Installer& installer, std::string_view publisher,
        std::chrono::milliseconds overallLimit = kOverallLimit);

}  // namespace calverin::updater
