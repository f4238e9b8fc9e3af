// The production components of the service, in the shape runEngine builds them.
#pragma once

#include <string>

#include "host/run_engine.h"

namespace calverin::service {

// The cloud client on the production API base URL (and the extra CA bundle of the build,
// when it has one), the receipt renderer over the data root, and the protected store over
// the data paths with the machine-bound protector. Everything else is the host's default.
// An empty pipe name serves the default local control pipe.
host::Components ProductionComponents(std::string pipeName);

}  // namespace calverin::service
