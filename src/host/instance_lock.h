// One service per data directory.
//
// A second service started while one runs must not touch the first one's print journal: its
// recovery would settle the first one's jobs in flight as failed or uncertain. So start-up
// takes this lock before anything reads the journal (or opens the log) and keeps it until
// the engine has stopped.
//
// The lock is an exclusively held file, "service.lock", in the data root: flock() on Linux
// (owner-only, so no other user can hold it to keep the service from starting), a handle
// opened without sharing on Windows. The operating system releases it when the process
// ends in any way, so a crash never leaves a stale lock behind. The file itself stays.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace calverin::host {

inline constexpr std::string_view kInstanceLockFile = "service.lock";
inline constexpr std::string_view kAnotherInstanceMessage =
    "another Calverin Print Agent service is already running";

// Held until destroyed.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

// Takes the lock in `dataRoot`, which must exist. When another holder has it, fails at once
// with kAnotherInstanceMessage (the system's code kept as the cause); any other problem is
// the system's error naming the file.
Result<std::unique_ptr<InstanceLock>> LockInstance(const std::filesystem::path& dataRoot);

}  // namespace calverin::host
