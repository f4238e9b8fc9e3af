/*
 * Parses the updater's options, runs one installation under an overall time limit and maps the
 * outcome to an exit status. Parsing stops at the first word that is not an option, and Run
 * refuses to go on without an installer path.
 */
#include "updater_cli.h"

#include <ostream>

#include "core/file_io.h"

namespace calverin::updater {

Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // An empty word or a lone "-" also ends the options.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first argument that is not an option
    if (arg == "--") break;
    // Strips at most two dashes, so "---x" leaves "-x" and is refused below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Err(Errorf("bad option syntax: {}", arg));
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-installer=a=b" gives the value "a=b".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "help" || name == "h") {
      options.help = true;
      return options;
    }
    std::string* target = name == "installer" ? &options.installer : name == "rollback" ? &options.rollback : nullptr;
    if (target == nullptr) return Err(Errorf("unknown option: -{}", name));
    // "-installer=" has a value, though an empty one, so it does not take the next word; Run then
    // reports the missing path.
    if (!value) {
      if (i + 1 >= args.size()) return Err(Errorf("option needs a value: -{}", name));
      value = args[++i];
    }
    *target = std::string(*value);
  }
  return options;
}

std::string Usage() {
  return "usage: calverin-print-agent-updater --installer PATH [--rollback PATH]\n"
         "  -installer string\n"
         "        verified versioned MSI path\n"
         "  -rollback string\n"
         "        previous verified MSI path\n";
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const update::Installer& installer, std::string_view publisher, std::chrono::milliseconds overallLimit) {
  auto options = ParseOptions(args);
  if (!options) {
    err << options.error().Message() << "\n" << Usage();
    return kExitUsage;
  }
  if (options->help) {
    out << Usage();
    return kExitOK;
  }
  if (options->installer.empty()) {
    err << "installer path is required\n";
    return kExitUsage;
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), overallLimit);
  // Without a rollback option the installer is given an empty path.
  const std::filesystem::path rollback =
      options->rollback.empty() ? std::filesystem::path() : PathFromUtf8(options->rollback);
  auto installed = installer.InstallMSI(ctx, PathFromUtf8(options->installer), publisher, rollback);
  // Called before the result is examined, so success and failure both release the context.
  cancel();
  if (!installed) {
    err << installed.error().Message() << "\n";
    return kExitFailed;
  }
  return kExitOK;
}

}  // namespace calverin::updater
