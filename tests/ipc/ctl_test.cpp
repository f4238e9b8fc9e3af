// The terminal control client: its arguments, and its exit statuses against a real server.
#include "ctl/ctl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "calverin/version_text.h"
#include "fake_controller.h"
#include "ipc_test_support.h"

namespace calverin::ctl {
namespace {

using namespace std::chrono_literals;
using ipc::testing::FakeController;
using ipc::testing::RunningServer;
using ipc::testing::UniquePipeName;

// The milliseconds are deliberate: the mappings below expect 05:06:07Z, so .891 must be cut off
// and not rounded up to 08.
const Time kNow = *ParseTime("2026-03-04T05:06:07.891Z");

TEST(CtlArguments, BuildsRequestsWithTheirDeadlines) {
  struct Case {
    std::vector<std::string> args;
    std::string pipe;
    ipc::Request request;
    std::chrono::milliseconds deadline;
  };
  // Each action has its own deadline. A word after the action is not read as an option, so "-12
  // 34" is a valid pairing code. The printer id 18446744073709551615 is the largest uint64_t, and
  // "6=a=b" splits at its first "=", which leaves "a=b" as the queue.
  const std::vector<Case> cases = {
      {{"snapshot"}, "", {.action = "snapshot"}, 1500ms},
      {{"--pipe", "Other", "detect"}, "Other", {.action = "detect"}, 20s},
      {{"--pipe=X", "pair", "-12 34"}, "X", {.action = "pair", .pairingCode = "-12 34"}, 25s},
      {{"unpair"}, "", {.action = "unpair"}, 10s},
      {{"test-print", "18446744073709551615"}, "", {.action = "test_print", .printerID = 18446744073709551615u}, 25s},
      {{"list-queues"}, "", {.action = "list_queues"}, 10s},
      {{"save-mappings"}, "", {.action = "save_mappings"}, 20s},
      {{"save-mappings", "5=EPSON TM-T20", "6=a=b"},
       "",
       {.action = "save_mappings",
        .mappings = {{.printerID = 5, .queueName = "EPSON TM-T20", .updatedAt = "2026-03-04T05:06:07Z"},
                     {.printerID = 6, .queueName = "a=b", .updatedAt = "2026-03-04T05:06:07Z"}}},
       20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto inv = ParseArguments(c.args, kNow);
    ASSERT_TRUE(inv) << inv.error().Message();
    EXPECT_FALSE(inv->help);
    EXPECT_EQ(inv->pipeName, c.pipe);
    EXPECT_EQ(inv->request, c.request);
    EXPECT_EQ(inv->deadline, c.deadline);
  }
  // Help is accepted without an action, which would otherwise be an error.
  auto help = ParseArguments({"--pipe", "X", "--help"}, kNow);
  ASSERT_TRUE(help);
  EXPECT_TRUE(help->help);
}

TEST(CtlArguments, RefusesBadArguments) {
  // Actions are matched exactly: "test_print" is the name sent to the service, while the command
  // is "test-print". The id 18446744073709551616 is one past the uint64_t range and must be
  // refused, not wrapped to 0; 0 itself is refused too.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no action given"},
      {{"--pipe"}, "--pipe needs a name"},
      {{"--pipe="}, "--pipe needs a name"},
      {{"--verbose", "snapshot"}, "unknown option \"--verbose\""},
      {{"Snapshot"}, "unknown action \"Snapshot\""},
      {{"test_print", "1"}, "unknown action \"test_print\""},
      {{"snapshot", "extra"}, "snapshot takes no arguments"},
      {{"pair"}, "pair takes 1 argument"},
      {{"pair", ""}, "pairing code is empty"},
      {{"pair", "1", "2"}, "pair takes 1 argument"},
      {{"test-print", "abc"}, "invalid printer id \"abc\""},
      {{"test-print", "0"}, "invalid printer id \"0\""},
      {{"test-print", "-1"}, "invalid printer id \"-1\""},
      {{"test-print", "18446744073709551616"}, "invalid printer id \"18446744073709551616\""},
      {{"save-mappings", "EPSON"}, "invalid mapping \"EPSON\": want PRINTER_ID=QUEUE"},
      {{"save-mappings", "5="}, "invalid mapping \"5=\": want PRINTER_ID=QUEUE"},
      {{"save-mappings", "x=EPSON"}, "invalid printer id \"x\""},
      {{"save-mappings", "5=A", "5=B"}, "printer 5 is mapped twice"},
  };
  for (const auto& [args, message] : cases) {
    auto inv = ParseArguments(args, kNow);
    // The expected message labels the failure because the first case has no argument to name it
    // by.
    ASSERT_FALSE(inv) << message;
    EXPECT_EQ(inv.error().Message(), message);
  }
}

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs the client inside the test process with string streams, so both outputs and the status can
// be checked without starting a program.
Outcome RunCtl(std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(CtlRun, ExitStatusesAgainstARealServer) {
  FakeController controller;
  // Set before the server starts, because its threads read this field and the write here takes no
  // lock.
  controller.testPrintError = Error("printer is not configured");
  RunningServer server(controller);

  Outcome ok = RunCtl({"--pipe", server.name(), "snapshot"});
  EXPECT_EQ(ok.status, kExitOK) << ok.err;
  auto answer = json::Decode(ok.out);
  ASSERT_TRUE(answer) << ok.out;
  EXPECT_EQ((*answer)["ok"], true);
  EXPECT_EQ((*answer)["snapshot"]["version"], "0.1.0.5");
  // The newline and two spaces show that the answer is printed indented for people, though it
  // still parses as JSON above.
  EXPECT_NE(ok.out.find("\n  \"snapshot\": {"), std::string::npos) << "indented: " << ok.out;
  EXPECT_EQ(ok.err, "");

  // A refusal is still an answer: the message goes to the error stream, while the full JSON is
  // printed to the output as on success.
  Outcome refused = RunCtl({"--pipe", server.name(), "test-print", "9"});
  EXPECT_EQ(refused.status, kExitRefused);
  EXPECT_EQ(refused.err, "calverin-print-agent-ctl: printer is not configured\n");
  auto refusedAnswer = json::Decode(refused.out);
  ASSERT_TRUE(refusedAnswer) << refused.out;
  EXPECT_EQ((*refusedAnswer)["error"], "printer is not configured");

  Outcome saved = RunCtl({"--pipe", server.name(), "save-mappings", "7=Kitchen"});
  EXPECT_EQ(saved.status, kExitOK) << saved.err;
  {
    // The server stored the mappings from a thread of its own, so they are read under the
    // controller's lock.
    std::lock_guard lock(controller.mu);
    ASSERT_EQ(controller.savedMappings.size(), 1u);
    EXPECT_EQ(controller.savedMappings[0].queueName, "Kitchen");
    // Run takes no time argument, so the stamp cannot be predicted and is only checked to be a
    // valid time.
    EXPECT_TRUE(ParseTime(controller.savedMappings[0].updatedAt).has_value());
  }

  // With no server there is no answer to print, so the output stays empty and the status differs
  // from that of a refusal.
  Outcome missing = RunCtl({"--pipe", UniquePipeName(), "snapshot"});
  EXPECT_EQ(missing.status, kExitUnreachable);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(missing.err.starts_with("calverin-print-agent-ctl: cannot reach the service: ")) << missing.err;

  // Fails while the arguments are parsed, so no pipe name is needed. The message comes first, then
  // a blank line and the usage text.
  Outcome usage = RunCtl({"frobnicate"});
  EXPECT_EQ(usage.status, kExitUsage);
  EXPECT_TRUE(usage.err.starts_with("calverin-print-agent-ctl: unknown action \"frobnicate\"\n\nusage: "))
      << usage.err;

  // Help that was asked for goes to the output with a success status, whereas a usage error prints
  // the same text to the error stream.
  Outcome help = RunCtl({"--help"});
  EXPECT_EQ(help.status, kExitOK);
  EXPECT_TRUE(help.out.starts_with("usage: calverin-print-agent-ctl"));

  Outcome version = RunCtl({"--version"});
  EXPECT_EQ(version.status, kExitOK);
  EXPECT_EQ(version.out, std::string(build::kVersionText) + "\n");
}

}  // namespace
}  // namespace calverin::ctl
