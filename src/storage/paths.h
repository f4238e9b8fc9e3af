// Where the Print Agent keeps its machine-wide data: the protected store, the print journal,
// the service logs and the update area. The service and the desktop program resolve the
// same layout from the environment, without any configuration file.
//
// Windows: %ProgramData%\Calverin\PrintAgent; an unset or empty ProgramData is an error.
// Linux:   $ProgramData/Calverin/PrintAgent, with /var/lib standing in for an unset or
//          empty ProgramData (so /var/lib/Calverin/PrintAgent).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin::storage {

// The six locations of the data directory; absolute and lexically clean when ProgramData
// is. A plain value: built once and passed around by copy.
struct Paths {
  std::filesystem::path root;         // <ProgramData>/Calverin/PrintAgent
  std::filesystem::path credentials;  // root/credentials.bin
  std::filesystem::path mappings;     // root/usb-mappings.bin
  std::filesystem::path journal;      // root/journal, one file per job in flight
  std::filesystem::path logs;         // root/logs, the service's log files
  std::filesystem::path updates;      // root/updates
  bool operator==(const Paths&) const = default;
};

// Reads one environment variable: nullopt when unset. Text is UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The layout under the given ProgramData directory. Touches nothing on disk.
Paths PathsUnder(const std::filesystem::path& programData);

// The layout from the environment variable "ProgramData", read through `env`. Fails with
// "ProgramData is not configured" where the platform has no stand-in for a missing value.
// Touches nothing on disk.
Result<Paths> DefaultPaths(const EnvLookup& env);
// The same, from the process environment.
Result<Paths> DefaultPaths();

// Creates root, journal, logs and updates, in that order, each with its missing parents.
// Existing directories are fine. Stops at the first failure and returns the system's error
// unchanged (its code stays readable through SystemCode); directories made before it stay.
// Never creates the two files.
Status Ensure(const Paths& paths);

// The process environment, as DefaultPaths() reads it.
std::optional<std::string> ProcessEnvironment(std::string_view name);

}  // namespace calverin::storage
