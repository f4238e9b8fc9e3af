// calverin-print-agent-ctl: sends one local control request from a terminal and prints the
// service's answer. The program's logic lives here so tests can drive it in-process.
#pragma once

#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/time.h"
#include "ipc/protocol.h"

namespace calverin::ctl {

// Exit statuses.
inline constexpr int kExitOK = 0;           // the service said ok
inline constexpr int kExitRefused = 1;      // the service answered and refused or failed
inline constexpr int kExitUnreachable = 2;  // no answer: not running, timed out, broken
inline constexpr int kExitUsage = 64;       // bad arguments

struct Invocation {
  bool help = false;
  bool version = false;  // --version: print the version text and nothing else
  std::string pipeName;  // empty: the default pipe
  ipc::Request request;
  std::chrono::milliseconds deadline{0};
};

// Parses the arguments after the program name. `now` stamps saved mappings.
Result<Invocation> ParseArguments(const std::vector<std::string>& args, Time now);

std::string Usage();

// Runs the program: parses, calls the service, prints the answer as indented JSON on `out`
// and problems on `err`. Returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace calverin::ctl
