#include "ui/entry.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "core/args.h"
#include "ipc/client.h"
#include "storage/paths.h"
#include "ui/application.h"
#include "ui/startup_error.h"
#include "ui/toolkit.h"

namespace calverin::ui {
namespace {

// The instance of a service on another pipe is separate from the default one; its name
// keeps only characters that are safe in a file or DDE name.
std::string InstanceName(std::string_view pipeName) {
  std::string name = kAppId;
  if (pipeName.empty()) return name;
  name += '-';
  for (char c : pipeName) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (safe) name += c;
  }
  return name;
}

}  // namespace

int Main(int argc, char** argv, Probe* probe) {
  std::string pipeName;
  const LongOption known[] = {LongOption::Value("pipe-name", &pipeName)};
  if (auto parsed = ParseLongOptions(CommandLineArguments(argc, argv), known); !parsed) {
    std::fprintf(stderr, "%s\nusage: calverin-print-agent [--pipe-name NAME]\n", parsed.error().Message().c_str());
    return 2;
  }
  PrepareToolkit();
  // Whatever escapes below ends in the start-up box, and the program ends normally.
  try {
    auto paths = storage::DefaultPaths();
    if (!paths) {
      ShowStartupError(kNoProgramDataMessage);
      return 0;
    }
    ipc::PipeClient client(pipeName);
    return Run(client, *paths, RunOptions{.instanceName = InstanceName(pipeName), .probe = probe}, argc, argv);
  } catch (...) {
    ShowStartupError(kCouldNotOpenMessage);
    return 0;
  }
}

}  // namespace calverin::ui
