// The operator actions against the real control server with a hand-written engine: the
// request each sends, its deadline, what is stored and what the operator sees, also with the
// service stopped.
#include "desktop/actions.h"

#include <gtest/gtest.h>

#include "fakes/fake_clock.h"
#include "fakes/fake_control_client.h"
#include "fakes/fake_ui.h"
#include "ipc/fake_controller.h"
#include "ipc/ipc_test_support.h"
#include "core/file_io.h"
#include "support/temp_dir.h"

#include <fstream>

namespace calverin::desktop {
namespace {

using namespace std::chrono_literals;
using ipc::testing::FakeController;
using ipc::testing::RunningServer;
using ipc::testing::UniquePipeName;
using testing::FakeClock;
using testing::FakeControlClient;
using testing::FakeUi;

// Joins real actions and a real pipe client to fakes for the engine, the UI and the clock. A test
// calls Connect first, then Run for each action, and reads the results from the fakes and state_.
// The members are destroyed in reverse order, so the actions go before the client they refer to,
// and the client before its pipe.
class ActionsTest : public ::testing::Test {
 protected:
  // Connects the actions to a pipe: the running server's, or `name` where nothing listens.
  void Connect(const std::string& name) {
    // The pipe is built first because the client is handed its address, and the actions last
    // because they take a reference to the client.
    pipe_.emplace(name);
    client_.emplace(&*pipe_);
    // Tasks run at once on the test's thread; what they post waits for ui_.RunPosted().
    actions_.emplace(Actions::Deps{.client = *client_, .state = state_, .ui = ui_,
                                   .spawn = [](auto fn) { fn(Context::Background()); },
                                   .logs = "/var/lib/Calverin/PrintAgent/logs", .exporter = {}, .clock = clock_});
  }
  // Because spawn runs its task inline, the request has been answered when the action returns.
  // RunPosted then delivers what was posted to the UI, so a test can check the outcome on its next
  // line.
  void Run(const std::function<void(Actions&)>& action) {
    action(*actions_);
    ui_.RunPosted();
  }
  // The requests sent, with the deadline each had (rounded up to whole seconds).
  std::vector<std::pair<std::string, std::chrono::seconds>> Sent() {
    std::vector<std::pair<std::string, std::chrono::seconds>> out;
    for (const auto& call : client_->Calls()) {
      // A little of the deadline has passed by the time a call is recorded: 24.99 s left of 25 s
      // rounds up to 25. A call without a deadline shows as 0 s.
      out.emplace_back(call.request.action, std::chrono::ceil<std::chrono::seconds>(call.remaining.value_or(0s)));
    }
    return out;
  }

  FakeController engine_;
  FakeClock clock_;
  AppState state_;
  FakeUi ui_;
  std::optional<ipc::PipeClient> pipe_;
  std::optional<FakeControlClient> client_;
  std::optional<Actions> actions_;
};

// The server is a local of the test, so it goes away before the engine_ it was given, which
// belongs to the fixture.
TEST_F(ActionsTest, PairStoresTheSnapshotThenShowsPrintersAndTheMappingStep) {
  RunningServer server(engine_);
  Connect(server.name());
  Run([](Actions& a) { a.Pair("ABCD1234"); });
  EXPECT_EQ(Sent(), (std::vector<std::pair<std::string, std::chrono::seconds>>{{"pair", 25s}}));
  EXPECT_EQ(client_->Calls()[0].request.pairingCode, "ABCD1234");
  // One "pair" request over the pipe makes two engine calls: the pairing itself, then the snapshot
  // that the answer carries back to be stored.
  EXPECT_EQ(engine_.Calls(), (std::vector<std::string>{"Pair ABCD1234", "Snapshot"}));
  EXPECT_TRUE(state_.CurrentSnapshot().paired);
  // No USB printer in the new snapshot: the mapping step says so.
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{"paired", "info: Printers / No Windows USB print queues require mapping."}));
}

TEST_F(ActionsTest, FailuresShowTheirTextsAndKeepTheStoredSnapshot) {
  engine_.pairError = Error("pairing code expired");
  engine_.testPrintError = Error("connect printer: dial 10.0.0.9:9100: connection refused");
  engine_.unpairError = Error("printing or unresolved print tasks must finish before unpairing");
  RunningServer server(engine_);
  Connect(server.name());
  // Without a yes here the unpair request would never be sent, and the engine's refusal would not
  // be seen.
  ui_.confirmAnswer = true;
  Run([](Actions& a) { a.Pair("ABCD1234"); });
  Run([](Actions& a) { a.TestPrint(7); });
  Run([](Actions& a) { a.ConfirmUnpair(); });
  // A failed test print says why, in the printer's sentence, and keeps the raw error; the
  // service's refusal to unpair reads as a sentence.
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{
                           "error: Pairing failed. Check the code and try again.",
                           "error: The test receipt could not be printed.\n\nThe printer refused the connection. "
                           "Check the printer's IP address and port in the back office.\n\nDetails: connect "
                           "printer: dial 10.0.0.9:9100: connection refused",
                           "confirm: Disconnect this computer / Disconnect this computer from Calverin? Printing "
                           "will stop on this machine.",
                           "error: Some print tasks are still printing or have an uncertain result. Wait until they "
                           "are settled, then try again.",
                       }));
  // Each failed action was sent exactly once, with no retry.
  EXPECT_EQ(Sent(), (std::vector<std::pair<std::string, std::chrono::seconds>>{
                        {"pair", 25s}, {"test_print", 25s}, {"unpair", 10s}}));
  EXPECT_EQ(client_->Calls()[1].request.printerID, 7u);
  // Equality with a default snapshot shows that none of the three failures stored anything.
  EXPECT_EQ(state_.CurrentSnapshot(), model::ServiceSnapshot{});
}

// The service's limit on test pages is no printer failure: the operator is told to wait.
TEST_F(ActionsTest, TestPagesBeyondTheServicesLimitSayWhy) {
  RunningServer server(engine_);
  Connect(server.name());
  for (const char* refusal : {"a test page is already printing on this printer",
                              "test pages are limited to 3 a minute on each printer: try again in 40 seconds"}) {
    engine_.testPrintError = Error(refusal);
    Run([](Actions& a) { a.TestPrint(7); });
  }
  // The parentheses pick the count constructor: both refusals, though worded differently, must
  // give this same text.
  EXPECT_EQ(ui_.shown, (std::vector<std::string>(
                           2, "error: Too many test receipts on this printer. Wait a minute and try again.")));
}

TEST_F(ActionsTest, AGoodTestPrintConfirmsAndPairAgainUnpairsWithoutAsking) {
  RunningServer server(engine_);
  Connect(server.name());
  // The confirmation names the printer, while the request identifies it by ID. The snapshot stored
  // here supplies the name for ID 7.
  model::ServiceSnapshot s;
  s.printers = {model::PrinterRuntime{.printerID = 7, .name = "Kitchen", .connectionType = "network"}};
  state_.SetSnapshot(s);
  Run([](Actions& a) { a.TestPrint(7); });
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"info: Test print / The test receipt was sent to Kitchen."});

  // The service starts out paired, so a snapshot taken before the unpairing took effect would
  // store true and fail the check below.
  engine_.current.paired = true;
  Run([](Actions& a) { a.PairAgain(); });
  EXPECT_EQ(Sent().back(), (std::pair<std::string, std::chrono::seconds>{"unpair", 10s}));
  EXPECT_FALSE(state_.CurrentSnapshot().paired);
  EXPECT_EQ(ui_.shown.size(), 1u) << "no question: the cloud has let this PC go already";
}

TEST_F(ActionsTest, UnpairAskedAndDeclinedSendsNothing) {
  RunningServer server(engine_);
  Connect(server.name());
  // confirmAnswer has not been touched yet, which counts as declining the question.
  Run([](Actions& a) { a.ConfirmUnpair(); });
  EXPECT_TRUE(client_->Calls().empty());
  ui_.confirmAnswer = true;
  engine_.current.paired = true;
  Run([](Actions& a) { a.ConfirmUnpair(); });
  // Only the second, confirmed attempt reached the engine; the snapshot after the unpairing is
  // what gets stored.
  EXPECT_EQ(engine_.Calls(), (std::vector<std::string>{"Unpair", "Snapshot"}));
  EXPECT_TRUE(state_.CurrentSnapshot().serviceOnline);
  EXPECT_FALSE(state_.CurrentSnapshot().paired);
}

TEST_F(ActionsTest, DetectStoresTheProbedSnapshot) {
  RunningServer server(engine_);
  Connect(server.name());
  Run([](Actions& a) { a.DetectPrinters(); });
  EXPECT_EQ(Sent(), (std::vector<std::pair<std::string, std::chrono::seconds>>{{"detect", 20s}}));
  // What the engine's probe returned replaces the stored snapshot whole, and success shows the
  // operator nothing.
  EXPECT_EQ(state_.CurrentSnapshot(), engine_.detected);
  EXPECT_TRUE(ui_.shown.empty());
}

TEST_F(ActionsTest, ServiceStoppedDetectShowsThePipeErrorAndPairAndTestPrintBlameTheService) {
  const std::string nowhere = UniquePipeName();
  Connect(nowhere);
  // A second client calls the same dead pipe to obtain the real error text, so the expectations
  // below need not spell out wording that depends on the platform.
  ipc::PipeClient direct(nowhere);
  const ipc::CallResult failed = direct.Call(Context::Background(), ipc::Request{.action = "detect"});
  // Must stop the test here, because failed.error is dereferenced further down.
  ASSERT_FALSE(failed.ok());

  Run([](Actions& a) { a.DetectPrinters(); });
  Run([](Actions& a) { a.Pair("ABCD1234"); });
  Run([](Actions& a) { a.TestPrint(1); });
  const std::string notRunning =
      "The Calverin Print Agent service is not running. Start it (or restart the computer), then try again.\n\n"
      "Details: " + failed.error->Message();
  // The same failure is shown in three ways: detection gives the bare pipe error, pairing explains
  // that the service is stopped, and the test print puts its own headline before that explanation.
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{"error: " + failed.error->Message(), "error: " + notRunning,
                                                 "error: The test receipt could not be printed.\n\n" + notRunning}));
}

TEST_F(ActionsTest, MappingDialogListsUsbPrintersAndSavesTheChoices) {
  engine_.queues = {"Receipt USB", "Kitchen USB"};
  RunningServer server(engine_);
  Connect(server.name());
  model::ServiceSnapshot s;
  // "Windows_USB" and "usb" both count as USB printers and "network" does not, so these three
  // printers give a dialog of two rows, Bar and Patio.
  s.printers = {model::PrinterRuntime{.printerID = 1, .name = "Bar", .connectionType = "Windows_USB"},
                model::PrinterRuntime{.printerID = 2, .name = "Kitchen", .connectionType = "network"},
                model::PrinterRuntime{.printerID = 3, .name = "Patio", .connectionType = "usb"}};
  state_.SetSnapshot(s);
  engine_.detected.printers = s.printers;  // what saving answers with

  // Bar is mapped already: the dialog opens with its queue chosen.
  s.usbMappings = {{.printerID = 1, .queueName = "Receipt USB", .updatedAt = "2026-03-01T10:00:00Z"}};
  state_.SetSnapshot(s);
  engine_.detected.usbMappings = s.usbMappings;
  // The fake dialog's answer is set in advance: Bar keeps the queue it has and Patio gets its
  // first one.
  ui_.queueChoices = std::vector<QueueChoice>{{1, "Receipt USB"}, {3, "Kitchen USB"}};
  Run([](Actions& a) { a.ShowUSBMappings(); });
  ASSERT_EQ(ui_.mappingDialogs.size(), 1u);
  // This refers into a vector that later dialogs add to, so it may only be read before the next
  // ShowUSBMappings.
  const MappingDialog& dialog = ui_.mappingDialogs[0];
  EXPECT_EQ(dialog.title, "Save USB mappings");
  EXPECT_EQ(dialog.confirmText, "Save");
  EXPECT_EQ(dialog.dismissText, "Cancel");
  EXPECT_EQ(dialog.placeholder, "Select Windows queue");
  ASSERT_EQ(dialog.rows.size(), 2u);
  EXPECT_EQ(dialog.rows[0].printerID, 1u);
  EXPECT_EQ(dialog.rows[0].current, "Receipt USB");
  EXPECT_EQ(dialog.rows[1].name, "Patio");
  EXPECT_EQ(dialog.rows[1].current, "");
  EXPECT_EQ(dialog.queues, engine_.queues);
  // The unchanged mapping keeps its time; only Patio's is new.
  EXPECT_EQ(engine_.savedMappings,
            (std::vector<model::USBMapping>{{1, "Receipt USB", "2026-03-01T10:00:00Z"},
                                            {3, "Kitchen USB", FormatTextTime(clock_.Now())}}));

  // Confirming with nothing chosen, or as the dialog opened, sends nothing and so keeps the
  // mappings in use; dismissing sends nothing either.
  for (const auto& choices : {std::vector<QueueChoice>{}, std::vector<QueueChoice>{{1, "Receipt USB"}}}) {
    ui_.queueChoices = choices;
    Run([](Actions& a) { a.ShowUSBMappings(); });
  }
  // An empty optional stands for a dismissed dialog, unlike the empty list above, which is a
  // confirmation without choices.
  ui_.queueChoices.reset();
  Run([](Actions& a) { a.ShowUSBMappings(); });
  // Every opening lists the queues afresh, but only the first of the four goes on to save.
  EXPECT_EQ(Sent(), (std::vector<std::pair<std::string, std::chrono::seconds>>{
                        {"list_queues", 10s}, {"save_mappings", 20s}, {"list_queues", 10s},
                        {"list_queues", 10s}, {"list_queues", 10s}}));
  EXPECT_EQ(engine_.Calls().back(), "ListUSBQueues");
}

TEST_F(ActionsTest, MappingFailuresShowTheServiceText) {
  engine_.queuesError = Error("enumerate printers: access denied");
  RunningServer server(engine_);
  Connect(server.name());
  model::ServiceSnapshot s;
  s.printers = {model::PrinterRuntime{.printerID = 1, .name = "Bar", .connectionType = "usb"}};
  state_.SetSnapshot(s);
  // The queues are fetched before the dialog opens, so a failure there shows the error and no
  // dialog.
  Run([](Actions& a) { a.ShowUSBMappings(); });
  engine_.mappingsError = Error("write usb-mappings.bin: disk full");
  // Saving is called directly because queuesError is still set and would stop the dialog from ever
  // getting that far.
  Run([](Actions& a) { a.SaveMappings({}); });
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{"error: enumerate printers: access denied",
                                                 "error: write usb-mappings.bin: disk full"}));
  EXPECT_TRUE(ui_.mappingDialogs.empty());
}

TEST_F(ActionsTest, UpdateCheckWithoutCheckerFailsOnlyWhenAsked) {
  // Nothing listens on this pipe, as the update check does not go through the service.
  Connect(UniquePipeName());
  // The argument tells whether the operator asked. An automatic check that cannot run stays
  // silent, and a manual one reports the failure.
  Run([](Actions& a) { a.CheckUpdate(false); });
  EXPECT_TRUE(ui_.shown.empty());
  Run([](Actions& a) { a.CheckUpdate(true); });
  EXPECT_EQ(ui_.shown, (std::vector<std::string>{
                           "error: Update information failed security verification or could not be downloaded."}));
  std::vector<bool> checks;
  // Once a checker is set it takes over, and it receives the manual flag so that it can make the
  // same distinction.
  actions_->SetUpdateCheck([&](const Context&, bool manual, Ui&) { checks.push_back(manual); });
  Run([](Actions& a) { a.CheckUpdate(true); });
  EXPECT_EQ(checks, std::vector<bool>{true});
}

TEST_F(ActionsTest, OpenLogsOpensTheFolderAsAFileUrl) {
  Connect(UniquePipeName());
  Run([](Actions& a) { a.OpenLogs(); });
  // The folder is the one given to the actions in Connect. Its leading slash is the third slash of
  // the URL.
  EXPECT_EQ(ui_.shown, std::vector<std::string>{"open: file:///var/lib/Calverin/PrintAgent/logs"});
}

TEST(MappingsToSave, OnlyChangesReplaceAndNothingChangedSavesNothing) {
  // Printer 9 appears in none of the choices below. Its mapping must survive each save with its
  // old time, so a printer missing from the dialog does not lose its queue.
  const std::vector<model::USBMapping> current = {{1, "Bar-USB", "2026-03-01T10:00:00Z"},
                                                  {9, "Gone-USB", "2026-02-01T10:00:00Z"}};
  const std::string now = "2026-03-07T10:00:00Z";
  struct Case {
    const char* name;
    std::vector<QueueChoice> choices;
    // No value means there is nothing to send, which differs from saving an empty list. For
    // "another queue", printer 1 goes from Bar-USB to Kitchen-USB and gets the new time, while
    // printer 9 keeps its entry unchanged.
    std::optional<std::vector<model::USBMapping>> saved;
  } cases[] = {
      {"nothing chosen", {}, std::nullopt},
      {"as it opened", {{1, "Bar-USB"}}, std::nullopt},
      {"a new printer", {{1, "Bar-USB"}, {3, "Patio-USB"}},
       std::vector<model::USBMapping>{current[0], current[1], {3, "Patio-USB", now}}},
      {"another queue", {{1, "Kitchen-USB"}}, std::vector<model::USBMapping>{{1, "Kitchen-USB", now}, current[1]}},
  };
  for (const auto& c : cases) EXPECT_EQ(MappingsToSave(current, c.choices, now), c.saved) << c.name;
}

TEST_F(ActionsTest, ExportProposesAZipNameAndConfirmsWhereItSaved) {
  Connect(UniquePipeName());
  testing::TempDir dir;
  const auto destination = dir.path() / "support.zip";
  // Replaces the actions that Connect built, since the exporter is fixed at construction and
  // Connect leaves it empty. The client, state and UI stay the same objects.
  actions_.emplace(Actions::Deps{.client = *client_, .state = state_, .ui = ui_,
                                 .spawn = [](auto fn) { fn(Context::Background()); }, .logs = dir.path(),
                                 .exporter = [](const std::filesystem::path& file, const std::filesystem::path&,
                                                const model::ServiceSnapshot&) -> Status {
                                   // The temporary stream closes at the end of this statement, so
                                   // the bytes are in the file before success is reported.
                                   std::ofstream(file, std::ios::binary) << "PK";
                                   return OkStatus();
                                 },
                                 .clock = clock_});
  ui_.saveDestination = destination;
  Run([](Actions& a) { a.ExportDiagnostics(); });
  // Stops here on any other count, because both entries are indexed below.
  ASSERT_EQ(ui_.shown.size(), 2u);
  EXPECT_EQ(ui_.shown[0], "save dialog: Export diagnostics / " + DiagnosticsFileName(clock_.Now()) + " / ZIP archives");
  EXPECT_TRUE(DiagnosticsFileName(clock_.Now()).ends_with(".zip"));
  // The message must name the path picked in the save dialog, not the proposed file name.
  EXPECT_EQ(ui_.shown[1], "info: Export diagnostics / The diagnostics archive was saved to:\n" + PathToUtf8(destination));
  EXPECT_EQ(testing::ReadFile(destination), "PK");
}

TEST(FolderUrl, SlashesAndEscapes) {
  EXPECT_EQ(FolderUrl(R"(C:\ProgramData\Calverin\PrintAgent\logs)"), "file:///C:/ProgramData/Calverin/PrintAgent/logs");
  // An unescaped # would start the URL's fragment and cut the path short, so it becomes %23, and
  // the space becomes %20.
  EXPECT_EQ(FolderUrl("/srv/print data/#1/logs"), "file:///srv/print%20data/%231/logs");
  // Escaping works on UTF-8 bytes, not characters: é is the two bytes C3 A9 and so gives two
  // escapes.
  EXPECT_EQ(FolderUrl(PathFromUtf8("/var/lib/Café")), "file:///var/lib/Caf%C3%A9");
}

}  // namespace
}  // namespace calverin::desktop
