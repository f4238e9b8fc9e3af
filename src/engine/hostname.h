// The computer's host name, the device label the cloud shows for this agent.
#pragma once

#include <string>

namespace calverin::engine {

// Empty when the system cannot tell.
std::string ReadHostname();

}  // namespace calverin::engine
