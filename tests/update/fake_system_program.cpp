// Stands in for msiexec.exe and sc.exe in the updater's tests. Copies of it carry those
// names; a copy learns its part from its own name and its script from "scenario.json" beside
// it, and appends every call to "calls.jsonl" there:
//   {"program": "msiexec", "args": [...], "package": "<the package path it was given>"}
//
// scenario.json: {"rules": [{"program", "first"?, "package"?, "min_calls"?, "exit"?, "stdout"?,
// "stderr"?, "sleep_ms"?}, ...]}: the first rule whose program matches, whose "first" (if
// any) equals the first argument, whose "package" (if any) is the end of the package path
// and, with "min_calls", before which this program was called at least that often, applies.
// Without one: exit 0, and sc prints a running service.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/args.h"
#include "core/json.h"
#include "core/file_io.h"

namespace {

namespace fs = std::filesystem;
using calverin::json::Value;

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args = calverin::CommandLineArguments(argc, argv);
  const fs::path self = calverin::PathFromUtf8(argc > 0 ? argv[0] : "");
  fs::path dir = self.parent_path();
  std::string program = self.stem().string();

  std::string package;
  if (program == "msiexec" && args.size() > 1) package = args[1];

  int64_t earlierCalls = 0;
  {
    std::istringstream lines(ReadText(dir / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (auto earlier = calverin::json::Decode(line); earlier && earlier->value("program", "") == program) ++earlierCalls;
    }
  }
  Value call = Value::object();
  call["program"] = program;
  call["args"] = args;
  call["package"] = package;
  {
    std::ofstream log(dir / "calls.jsonl", std::ios::binary | std::ios::app);
    log << calverin::json::Encode(call) << "\n";
  }

  Value rule = Value::object();
  if (auto scenario = calverin::json::Decode(ReadText(dir / "scenario.json")); scenario && scenario->contains("rules")) {
    for (const auto& r : (*scenario)["rules"]) {
      if (r.value("program", "") != program) continue;
      if (r.contains("first") && (args.empty() || args[0] != r["first"].get<std::string>())) continue;
      if (r.contains("package") && !package.ends_with(r["package"].get<std::string>())) continue;
      if (r.value("min_calls", int64_t{0}) > earlierCalls) continue;
      rule = r;
      break;
    }
  }
  std::string out = rule.value("stdout", "");
  if (!rule.contains("stdout") && program == "sc") {
    out = "SERVICE_NAME: CalverinPrintAgent\r\n        STATE              : 4  RUNNING\r\n";
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  const std::string err = rule.value("stderr", "");
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  if (const int64_t ms = rule.value("sleep_ms", int64_t{0}); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return rule.value("exit", 0);
}
