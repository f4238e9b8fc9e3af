// The platform's real machine-bound protector for tests, kept away from the machine's own
// key: Linux uses a key file under `scratch`; Windows uses DPAPI itself.
#pragma once

#include <filesystem>
#include <memory>

#include "storage/protector.h"

namespace calverin::storage::testing {

std::shared_ptr<Protector> MachineProtectorForTest(const std::filesystem::path& scratch);

}  // namespace calverin::storage::testing
