// The desktop program's update steps without its window, for the update road under Wine: a
// manual check against the given update host, the operator's "yes", the download of the
// running version's package and of the new one, and the elevated start of the updater —
// the same Flow, Checker and LaunchUpdater the desktop program uses.
//
//   update_fetch --origin https://127.0.0.1:PORT --ca CA.pem --key BASE64 --current VERSION
//                --dir DOWNLOADS --updater UPDATER.exe
//
// Prints each dialog the flow shows; exits 0 once the updater was started, 1 otherwise.
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "update/checker.h"
#include "update/flow.h"

namespace {

using namespace calverin;

class AnsweringPrompts final : public update::Prompts {
 public:
  void ShowError(const std::string& message) override {
    std::printf("error: %s\n", message.c_str());
    failed = true;
  }
  void ShowInformation(const std::string& title, const std::string& message) override {
    std::printf("information: %s: %s\n", title.c_str(), message.c_str());
  }
  void Confirm(const std::string& title, const std::string& message, std::function<void(bool)> onAnswer) override {
    std::printf("confirm: %s: %s -> yes\n", title.c_str(), message.c_str());
    onAnswer(true);
  }
  bool failed = false;
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* name : {"--origin", "--ca", "--key", "--current", "--dir", "--updater"}) {
    if (args[name].empty()) {
      std::fprintf(stderr, "usage: update_fetch --origin URL --ca FILE --key BASE64 --current V --dir DIR --updater EXE\n");
      return 2;
    }
  }
  update::CheckerOptions options;
  options.updateOrigin = args["--origin"];
  options.extraCAFile = args["--ca"];
  auto checker = update::NewChecker(args["--origin"] + "/print-agent/windows/latest.json", args["--key"], options);
  if (!checker) {
    std::fprintf(stderr, "update_fetch: %s\n", checker.error().Message().c_str());
    return 1;
  }

  auto prompts = std::make_shared<AnsweringPrompts>();
  update::FlowOptions flow;
  flow.client = update::NewUpdateClient(*checker);
  flow.prompts = prompts;
  flow.translate = [](std::string_view key) { return std::string(key); };
  flow.snapshot = [] { return model::ServiceSnapshot{}; };
  // The operator's "yes" starts the install task: here it runs at once, in this thread.
  bool installed = false;
  flow.runInBackground = [&installed](std::function<void()> task) {
    task();
    installed = true;
  };
  flow.appVersion = args["--current"];
  flow.updaterPath = args["--updater"];
  flow.downloadDir = args["--dir"];
  update::Flow updates(std::move(flow));
  updates.checkUpdate(true);
  return prompts->failed || !installed ? 1 : 0;
}
