// calverin-print-agent-service: the Print Agent's service program. Started by the service
// manager it runs as the service "CalverinPrintAgent"; started from a terminal it runs in
// the console until interrupted.
//
//   calverin-print-agent-service [--pipe-name NAME] [--version]
//
// --pipe-name serves the local control channel under another name than the default, so a
// second copy can run beside an installed service for diagnosis, and tests can run the
// real program in parallel. Nothing else is read from the command line.
//
// Exit status: 0 after a clean stop; 1 after a failed service run (the service manager's
// service-specific exit code); 2 when the program could not run, with the reason on the
// standard error stream.
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "calverin/version_text.h"
#include "core/args.h"
#include "core/error.h"
#include "host/service.h"
#include "wiring.h"

namespace {

struct Options {
  std::string pipeName;
  bool version = false;
};

calverin::Result<Options> parseArgs(int argc, char** argv) {
  Options options;
  const calverin::LongOption known[] = {calverin::LongOption::Value("pipe-name", &options.pipeName),
                                        calverin::LongOption::Flag("version", &options.version)};
  RETURN_IF_ERROR(calverin::ParseLongOptions(calverin::CommandLineArguments(argc, argv), known));
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseArgs(argc, argv);
  if (!options) {
    fmt::print(stderr, "{}\nusage: calverin-print-agent-service [--pipe-name NAME] [--version]\n",
               options.error().Message());
    return 2;
  }
  if (options->version) {
    fmt::print("{}\n", calverin::build::kVersionText);
    return 0;
  }
  const calverin::host::Components components =
      calverin::service::ProductionComponents(options->pipeName);
  auto status = calverin::host::Run(components);
  if (!status) {
    fmt::print(stderr, "{}\n", status.error().Message());
    return 2;
  }
  return *status;
}
