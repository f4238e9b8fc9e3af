/*
 * Turns a command line into one ipc::Request, sends it to the service and maps the outcome to an
 * exit status. Run hands the arguments to ParseArguments, which finds the action in kActions,
 * checks its arguments and fills in the request and its time limit. Help, version and bad
 * arguments end the run before a client exists. After the call, a refusal still has an answer to
 * print, while other errors count as not reaching the service.
 */
#include "ctl/ctl.h"

#include <charconv>
#include <ostream>
#include <set>

#include "calverin/version_text.h"
#include "core/json.h"
#include "ipc/client.h"

namespace calverin::ctl {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kProgram = "calverin-print-agent-ctl";

// The actions on the command line, their wire names, arguments and time limits. The limits
// match what the desktop program allows each request.
struct ActionEntry {
  std::string_view command;
  std::string_view action;
  std::chrono::milliseconds deadline;
};

// An action without a branch of its own in ParseArguments is accepted only without arguments, so a
// new action that takes some needs a row here and a branch there.
constexpr ActionEntry kActions[] = {
    {"snapshot", ipc::kActionSnapshot, 1500ms},
    {"pair", ipc::kActionPair, 25s},
    {"unpair", ipc::kActionUnpair, 10s},
    {"detect", ipc::kActionDetect, 20s},
    {"test-print", ipc::kActionTestPrint, 25s},
    {"list-queues", ipc::kActionListQueues, 10s},
    {"save-mappings", ipc::kActionSaveMappings, 20s},
};

Result<uint64_t> parsePrinterID(std::string_view text) {
  uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // from_chars takes no sign or leading space for an unsigned type and stops at the first
  // non-digit, so "12x" leaves ptr short of the end. A number too large for 64 bits is reported
  // through ec. Leading zeros pass: "007" is 7.
  if (text.empty() || ec != std::errc() || ptr != end || id == 0) {
    return Err(Errorf("invalid printer id {}", Quote(text)));
  }
  return id;
}

Status expectArgs(std::string_view command, const std::vector<std::string>& rest, size_t want) {
  if (rest.size() == want) return OkStatus();
  if (want == 0) return Err(Errorf("{} takes no arguments", command));
  return Err(Errorf("{} takes {} argument{}", command, want, want == 1 ? "" : "s"));
}

}  // namespace

std::string Usage() {
  return R"(usage: calverin-print-agent-ctl [--pipe NAME] ACTION [ARGS]
       calverin-print-agent-ctl --version

Sends one request to the Calverin Print Agent service and prints its answer as JSON.

Actions:
  snapshot                         the service's current state
  pair CODE                        pair this PC with a pairing code from the back office
  unpair                           remove the pairing
  detect                           probe the printers now
  test-print PRINTER_ID            print a test page on a configured printer
  list-queues                      the local printer queues USB printers can be mapped to
  save-mappings [PRINTER_ID=QUEUE ...]
                                   replace every USB printer mapping (none: remove all)

Options:
  --pipe NAME                      the service's pipe (default \\.\pipe\CalverinPrintAgent,
                                   on Linux /run/calverin-print-agent/control.sock; there a
                                   path names a socket file, another name the abstract
                                   socket named after its last part)
  --version                        the program's version
  -h, --help                       this text

Exit status: 0 the service did it; 1 the service refused (its error on standard error);
2 the service could not be reached; 64 bad arguments.
)";
}

// Options count only before the action: the first argument without a leading dash ends the loop,
// and everything after it belongs to the action. So "snapshot --pipe X" fails because snapshot
// takes no arguments. A repeated --pipe overrides the earlier one, and --help or --version returns
// at once without looking at what follows.
Result<Invocation> ParseArguments(const std::vector<std::string>& args, Time now) {
  Invocation inv;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      inv.help = true;
      return inv;
    }
    if (arg == "--version") {
      inv.version = true;
      return inv;
    }
    if (arg == "--pipe") {
      if (i + 1 >= args.size()) return Err("--pipe needs a name");
      // Steps over the name here, and the loop's own increment then moves past it. The name is
      // taken as it is, even when it begins with a dash.
      inv.pipeName = args[++i];
      // An empty pipeName means the default pipe, so an explicitly empty name is refused instead
      // of quietly reaching the default service.
      if (inv.pipeName.empty()) return Err("--pipe needs a name");
      continue;
    }
    if (arg.starts_with("--pipe=")) {
      inv.pipeName = arg.substr(7);
      if (inv.pipeName.empty()) return Err("--pipe needs a name");
      continue;
    }
    // Must stay after the known options, since they begin with a dash too.
    if (arg.starts_with("-")) return Err(Errorf("unknown option {}", Quote(arg)));
    break;
  }
  if (i >= args.size()) return Err("no action given");
  const std::string& command = args[i];
  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());

  const ActionEntry* entry = nullptr;
  for (const auto& a : kActions) {
    if (a.command == command) entry = &a;
  }
  if (entry == nullptr) return Err(Errorf("unknown action {}", Quote(command)));
  inv.request.action = std::string(entry->action);
  inv.deadline = entry->deadline;

  if (entry->action == ipc::kActionPair) {
    RETURN_IF_ERROR(expectArgs(command, rest, 1));
    if (rest[0].empty()) return Err("pairing code is empty");
    inv.request.pairingCode = rest[0];
  } else if (entry->action == ipc::kActionTestPrint) {
    RETURN_IF_ERROR(expectArgs(command, rest, 1));
    ASSIGN_OR_RETURN(inv.request.printerID, parsePrinterID(rest[0]));
  } else if (entry->action == ipc::kActionSaveMappings) {
    // Taken once, so all mappings of one request carry the same time.
    const std::string stamp = FormatTextTime(now);
    std::set<uint64_t> seen;
    for (const std::string& mapping : rest) {
      // Printer ids are digits, so the first "=" ends the id; queue names may contain "=".
      const size_t eq = mapping.find('=');
      // "5=" is refused here for its empty queue, and "=Q" goes on to fail in parsePrinterID for
      // its empty id. "5=a=b" maps printer 5 to the queue "a=b". With no mappings at all the loop
      // is skipped and the request carries an empty list.
      if (eq == std::string::npos || eq + 1 == mapping.size()) {
        return Err(Errorf("invalid mapping {}: want PRINTER_ID=QUEUE", Quote(mapping)));
      }
      ASSIGN_OR_RETURN(const uint64_t id, parsePrinterID(std::string_view(mapping).substr(0, eq)));
      // Compares the parsed numbers, not the text, so "5=A" and "05=B" are the same printer twice.
      if (!seen.insert(id).second) return Err(Errorf("printer {} is mapped twice", id));
      inv.request.mappings.push_back(
          model::USBMapping{.printerID = id, .queueName = mapping.substr(eq + 1), .updatedAt = stamp});
    }
  } else {
    RETURN_IF_ERROR(expectArgs(command, rest, 0));
  }
  return inv;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto inv = ParseArguments(args, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now()));
  if (!inv) {
    err << kProgram << ": " << inv.error().Message() << "\n\n" << Usage();
    return kExitUsage;
  }
  if (inv->help) {
    out << Usage();
    return kExitOK;
  }
  if (inv->version) {
    out << build::kVersionText << '\n';
    return kExitOK;
  }
  // The time limit starts running here, after parsing, and the scope has to live until Call
  // returns.
  const ContextWithCancel scope = WithTimeout(Context::Background(), inv->deadline);
  ipc::PipeClient client(inv->pipeName);
  ipc::CallResult result = client.Call(scope.ctx, inv->request);
  if (result.error && !ipc::IsServiceRefusal(*result.error)) {
    err << kProgram << ": cannot reach the service: " << result.error->Message() << '\n';
    return kExitUnreachable;
  }
  out << json::EncodeIndented(ipc::ToJson(result.response)) << '\n';
  // Pushes the answer out before any error text is written, so the two keep their order when both
  // streams go to the same terminal.
  out.flush();
  if (result.error) {
    err << kProgram << ": " << result.error->Message() << '\n';
    return kExitRefused;
  }
  return kExitOK;
}

}  // namespace calverin::ctl
