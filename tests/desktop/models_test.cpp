// The page, shell and tray models on the snapshots that matter: nothing configured, printers
// offline with and without a reason, jobs without numbers or with unknown statuses, and the
// tray's precedence of states.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "core/time.h"
#include "desktop/pages.h"
#include "desktop/tray.h"

namespace calverin::desktop {
namespace {

// Job times are shown in local time, checked in a fixed zone east of UTC (UTC+8, no summer
// time). The C library takes the zone from TZ, which this program sets for itself. Windows
// keeps one zone for the whole system: Wine takes it from TZ when it starts (ctest sets it
// for the Windows run), and a run in any other zone skips the checks of local times.
class FixedTimeZone : public ::testing::Environment {
 public:
  void SetUp() override {
#ifndef _WIN32
    // POSIX counts TZ offsets westward, so "CST-8" means eight hours ahead of UTC. tzset makes the
    // C library read the new value.
    setenv("TZ", "CST-8", 1);
    tzset();
#endif
  }
};
// GoogleTest takes ownership of the environment, so nothing here may delete it. Registering it
// during static initialization is early enough: SetUp runs inside RUN_ALL_TESTS, before the first
// test.
const ::testing::Environment* const kFixedTimeZone = ::testing::AddGlobalTestEnvironment(new FixedTimeZone);

// A macro because GTEST_SKIP returns from the function it stands in; from a helper function it
// would leave only the helper and the test would go on. The offset is in seconds, so UTC+8 is
// 28800, and it is taken at the epoch.
#define SKIP_UNLESS_IN_FIXED_ZONE()                                                                 \
  do {                                                                                              \
    if (LocalUTCOffset(std::chrono::sys_seconds{}) != 8 * 3600) {                                   \
      GTEST_SKIP() << "local times are checked at UTC+8, and this system's zone is another";        \
    }                                                                                               \
  } while (false)

const locale::Translator kEnglish{"en"};

// Defaults to a network printer without an error. Tests that need a USB printer change
// connectionType afterwards.
model::PrinterRuntime Printer(uint64_t id, std::string name, std::string status, std::string error = "") {
  return model::PrinterRuntime{.printerID = id, .name = std::move(name), .connectionType = "network",
                               .status = std::move(status), .errorMessage = std::move(error)};
}

// An alert without a button. As whole alerts are compared, a test that expects a Note also fails
// when the model adds an action to it.
Alert Note(AlertKind kind, std::string message, std::string details = {}) {
  return Alert{.kind = kind, .message = std::move(message), .details = std::move(details),
               .action = AlertAction::kNone, .actionText = {}};
}

// The healthy baseline: paired, service and cloud online, with no printers, jobs or last error.
// Tests change only the fields they are about, so a new problem set here would shift the expected
// result of many of them.
model::ServiceSnapshot Running() {
  model::ServiceSnapshot s;
  s.paired = true;
  s.serviceOnline = true;
  s.cloudOnline = true;
  s.version = "0.1.0.5";
  s.lastHeartbeatAt = "2026-03-07T10:05:00Z";
  return s;
}

// Checks every page in both states. Settings is the one page that stays reachable without pairing.
TEST(Route, PairingReplacesEveryPageButSettingsWhileUnpaired) {
  model::ServiceSnapshot unpaired;  // also what the program holds before the first answer
  model::ServiceSnapshot paired = Running();
  EXPECT_EQ(Route(Page::kOverview, unpaired), View::kPairing);
  EXPECT_EQ(Route(Page::kPrinters, unpaired), View::kPairing);
  EXPECT_EQ(Route(Page::kTasks, unpaired), View::kPairing);
  EXPECT_EQ(Route(Page::kSettings, unpaired), View::kSettings);
  EXPECT_EQ(Route(Page::kOverview, paired), View::kOverview);
  EXPECT_EQ(Route(Page::kPrinters, paired), View::kPrinters);
  EXPECT_EQ(Route(Page::kTasks, paired), View::kTasks);
  EXPECT_EQ(Route(Page::kSettings, paired), View::kSettings);
}

TEST(ShellModel, CurrentPageIsProminentAndTheOthersLow) {
  const Shell shell = ShellModel(Page::kTasks, kEnglish, "0.1.0.5");
  EXPECT_EQ(shell.appName, "Calverin Print Agent");
  EXPECT_EQ(shell.version, "v0.1.0.5");
  std::vector<std::string> texts;
  for (const auto& b : shell.nav) {
    texts.push_back(b.text);
    // The style must follow the page passed in, so exactly the Tasks button stands out here.
    EXPECT_EQ(b.style, b.page == Page::kTasks ? ButtonStyle::kProminent : ButtonStyle::kLow);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Overview", "Printers", "Tasks", "Settings"}));
}

TEST(OverviewModel, NoPrintersIsOfflineZeroOfZeroWithTheSuccessAlert) {
  const OverviewPage page = OverviewModel(Running(), kEnglish);
  EXPECT_EQ(page.title, "Overview");
  EXPECT_EQ(page.subtitle, "");
  EXPECT_EQ(page.cards[0].title, "Calverin cloud");
  EXPECT_EQ(page.cards[0].status, (Label{"Online", Emphasis::kSuccess}));
  EXPECT_EQ(page.cards[0].detail, "2026-03-07T10:05:00Z") << "shown as stored";
  EXPECT_EQ(page.cards[1].title, "Windows service");
  EXPECT_EQ(page.cards[1].detail, "v0.1.0.5");
  EXPECT_EQ(page.cards[2].title, "Printers");
  EXPECT_EQ(page.cards[2].status, (Label{"Offline", Emphasis::kError}));
  EXPECT_EQ(page.cards[2].detail, "0 / 0");
  // The printers card reads Offline, yet no warning appears: warnings are made per printer, and
  // with none to report and no last error the success alert is what is left.
  EXPECT_EQ(page.alerts, (std::vector<Alert>{Note(AlertKind::kSuccess, "Online")}));
}

TEST(OverviewModel, LastErrorThenOnePrinterWarningPerPrinterNotOnline) {
  model::ServiceSnapshot s = Running();
  s.agentName = "Front desk";
  s.lastError = "Unable to receive print jobs.";
  // One of the four counts as online, hence "1 / 4" below. Kitchen's error is only blanks and Back
  // has neither a status nor an error; both must fall back to the general text with no details
  // line.
  s.printers = {Printer(1, "Bar", "online"), Printer(2, "Kitchen", "offline", "   "),
                Printer(3, "Patio", "error", "dial tcp 10.0.0.9:9100: connection refused"), Printer(4, "Back", "")};
  const OverviewPage page = OverviewModel(s, kEnglish);
  EXPECT_EQ(page.subtitle, "Front desk");
  EXPECT_EQ(page.cards[2].detail, "1 / 4");
  EXPECT_EQ(page.cards[2].status.emphasis, Emphasis::kError);
  // A printer's raw error becomes its cause and fix, the raw text its details line.
  EXPECT_EQ(page.alerts,
            (std::vector<Alert>{
                Note(AlertKind::kError, "Unable to receive print jobs."),
                Note(AlertKind::kWarning, "Kitchen: Needs attention"),
                Note(AlertKind::kWarning,
                     "Patio: The printer refused the connection. Check the printer's IP address and port in the back office.",
                     "dial tcp 10.0.0.9:9100: connection refused"),
                Note(AlertKind::kWarning, "Back: Needs attention"),
            }));

  // The same snapshot is reused, so the last error has to be cleared too before the healthy result
  // can be expected.
  s.printers = {Printer(1, "Bar", "online")};
  s.lastError.clear();
  const OverviewPage allOnline = OverviewModel(s, kEnglish);
  EXPECT_EQ(allOnline.cards[2].status, (Label{"Online", Emphasis::kSuccess}));
  EXPECT_EQ(allOnline.cards[2].detail, "1 / 1");

  // A printer that prints but warns counts as online and shows its warning.
  s.printers = {Printer(1, "Bar", "online", "printer paper is nearly out")};
  const OverviewPage warning = OverviewModel(s, kEnglish);
  EXPECT_EQ(warning.cards[2].detail, "1 / 1");
  // The printer's state and its warning are judged apart: an online status keeps the count at "1 /
  // 1" while the error text still raises an alert, which also takes the place of the success
  // alert.
  EXPECT_EQ(warning.alerts,
            (std::vector<Alert>{Note(AlertKind::kWarning, "Bar: The paper roll is nearly used up. Have a new roll ready.",
                                     "printer paper is nearly out")}));
}

TEST(AlertAccent, KindsAndTheRest) {
  EXPECT_EQ(AlertAccent(AlertKind::kError), 0xE84855u);
  EXPECT_EQ(AlertAccent(AlertKind::kWarning), 0xE09722u);
  EXPECT_EQ(AlertAccent(AlertKind::kSuccess), 0x209D62u);
  EXPECT_EQ(AlertAccent(AlertKind::kInfo), 0x2F66EDu);
}

TEST(PrintersModel, CardsTellTheCauseTheirQueueAndAnEmptyListWarns) {
  model::ServiceSnapshot s = Running();
  s.printers = {Printer(1, "Bar", "online"), Printer(2, "Kitchen", "offline", "   "),
                Printer(3, "Counter", "error", "Windows printer queue is not mapped"), Printer(4, "Till", "online")};
  // Two spellings of a USB connection. Both are set because the queue line depends on the printer
  // being a USB one.
  s.printers[2].connectionType = "windows_usb";
  s.printers[3].connectionType = "USB";
  // Matched by printerID: printer 4 gets its queue line from this entry, while printer 3 is also a
  // USB printer but has no entry, so its queue stays empty.
  s.usbMappings = {{.printerID = 4, .queueName = "Till-USB", .updatedAt = "2026-03-07T10:00:00Z"}};
  const PrintersPage page = PrintersModel(s, kEnglish);
  EXPECT_EQ(page.detectText, "Detect printers");
  EXPECT_EQ(page.mappingText, "Save USB mappings");
  ASSERT_EQ(page.printers.size(), 4u);
  EXPECT_EQ(page.printers[0].status, (Label{"Ready", Emphasis::kSuccess}));
  EXPECT_EQ(page.printers[1].printerID, 2u);
  EXPECT_EQ(page.printers[1].status, (Label{"Needs attention", Emphasis::kError}));
  // A blank error gives the general title and empty details, so the card does not show a line of
  // spaces.
  EXPECT_EQ(page.printers[1].problem, (Problem{"Needs attention", ""}));
  EXPECT_EQ(page.printers[1].testText, "Test print");
  EXPECT_EQ(page.printers[1].queue, "") << "a network printer has no queue";
  EXPECT_EQ(page.printers[2].problem,
            (Problem{"This USB printer has no Windows print queue. Use Save USB mappings to choose its queue.",
                     "Windows printer queue is not mapped"}));
  EXPECT_EQ(page.printers[2].queue, "");
  EXPECT_EQ(page.printers[3].queue, "Windows queue: Till-USB");
  // A ready printer carries an empty Problem, not a text saying that all is well.
  EXPECT_EQ(page.printers[3].problem, Problem{});
  EXPECT_FALSE(page.empty.has_value());

  EXPECT_EQ(PrintersModel(Running(), kEnglish).empty, Note(AlertKind::kWarning, "Not paired"));
}

TEST(TasksModel, JobCards) {
  SKIP_UNLESS_IN_FIXED_ZONE();
  model::ServiceSnapshot s = Running();
  s.pendingJobs = 3;
  s.uncertainJobs = 1;
  s.recentJobs = {
      model::PrintJob{.id = 42, .jobType = "receipt", .status = "printed", .createdAt = "2026-03-07T10:05:00Z"},
      model::PrintJob{.id = 43, .printJobNo = "R-0123", .jobType = "receipt", .status = "failed",
                      .createdAt = "2026-03-07T10:05:59.5+01:00", .lastFailureCode = "E1"},
      model::PrintJob{.id = 44, .printJobNo = "K-7", .jobType = "kitchen", .status = "expired", .createdAt = "soon"},
  };
  const TasksPage page = TasksModel(s, kEnglish);
  EXPECT_EQ(page.metrics[0].number, "3");
  EXPECT_EQ(page.metrics[0].label, "Pending");
  EXPECT_EQ(page.metrics[1].number, "1");
  EXPECT_EQ(page.metrics[1].label, "Result uncertain");
  ASSERT_EQ(page.jobs.size(), 3u);
  // This job has no printJobNo, so its id with a "#" stands in for it.
  EXPECT_EQ(page.jobs[0].number, "#42");
  EXPECT_EQ(page.jobs[0].line, "receipt");
  EXPECT_EQ(page.jobs[0].status, (Label{"Printed", Emphasis::kSuccess}));
  // 10:05 UTC plus eight hours is 18:05.
  EXPECT_EQ(page.jobs[0].time, "2026-03-07 18:05") << "local time (the test runs at UTC+8)";
  EXPECT_EQ(page.jobs[1].number, "R-0123");
  // The failure code follows the job type after a middle dot; a job without a code, like the first
  // one, shows the type alone.
  EXPECT_EQ(page.jobs[1].line, "receipt · E1");
  EXPECT_EQ(page.jobs[1].status, (Label{"Failed", Emphasis::kError}));
  // 10:05:59.5 at +01:00 is 09:05:59.5 UTC, and so 17:05:59.5 at UTC+8. The seconds are cut off,
  // not rounded, or this would read 17:06.
  EXPECT_EQ(page.jobs[1].time, "2026-03-07 17:05");
  EXPECT_EQ(page.jobs[2].status, (Label{"expired", Emphasis::kPlain})) << "no catalog key: the raw status";
  EXPECT_EQ(page.jobs[2].time, "soon") << "not RFC 3339: as received";
  EXPECT_FALSE(page.empty.has_value());

  // With no jobs and both counts at zero the note points to the backend for older tasks.
  EXPECT_EQ(TasksModel(Running(), kEnglish).empty,
            Note(AlertKind::kInfo, "Recent task history remains available in the merchant backend."));
  // Counts over an empty list say where those tasks are.
  s.recentJobs.clear();
  // Only the job list was cleared: three pending and one uncertain job are still counted, and that
  // is what selects the other note.
  EXPECT_EQ(TasksModel(s, kEnglish).empty,
            Note(AlertKind::kInfo,
                 "These tasks are held on this computer and do not appear in the cloud's recent task list."));
}

TEST(FormatJobTime, FarYearsShowInLocalTimeOrAsReceived) {
  SKIP_UNLESS_IN_FIXED_ZONE();
  // The zero time clouds send for an unset time, and years a time value cannot hold, are
  // shown as the cloud wrote them; years before 1970 and after 2038 in local time (UTC+8).
  const std::pair<const char*, const char*> cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"}, {"0001-01-01T00:00:01Z", "0001-01-01T00:00:01Z"},
      {"1969-07-20T20:17:40Z", "1969-07-21 04:17"},     {"1970-01-01T00:00:00Z", "1970-01-01 08:00"},
      {"2038-01-19T03:14:08Z", "2038-01-19 11:14"},     {"3001-01-01T00:00:00Z", "3001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
  };
  // 20:17 UTC on 20 July 1969 crosses midnight at UTC+8 and shows as 04:17 on the 21st. The 2038
  // entry is one second past the largest signed 32-bit time. The entry one second after the zero
  // time shows that the fallback is not a comparison with that single value.
  for (const auto& [in, shown] : cases) EXPECT_EQ(FormatJobTime(in), shown) << in;
}

// The match is exact and case-sensitive: "Printed" is not "printed" and gets the plain style, as
// do "queued" and an empty status.
TEST(JobStatusEmphasis, Table) {
  const std::pair<const char*, Emphasis> cases[] = {
      {"failed", Emphasis::kError},     {"uncertain", Emphasis::kError}, {"claimed", Emphasis::kWarning},
      {"printing", Emphasis::kWarning}, {"printed", Emphasis::kSuccess}, {"queued", Emphasis::kPlain},
      {"Printed", Emphasis::kPlain},    {"", Emphasis::kPlain},
  };
  for (const auto& [status, emphasis] : cases) EXPECT_EQ(JobStatusEmphasis(status), emphasis) << status;
}

TEST(SettingsModel, LanguageSelectionVersionAndUnpair) {
  model::ServiceSnapshot unpaired;
  const SettingsPage page = SettingsModel(unpaired, kEnglish, "zh-TW", "0.1.0.5");
  // The full number of languages offered; adding or removing one means changing this count.
  ASSERT_EQ(page.languageNames.size(), 31u);
  // selectedLanguage is an index into languageNames, so the two must be built in the same order.
  // Names are written in their own language, whatever the translator is set to.
  EXPECT_EQ(page.languageNames[page.selectedLanguage], "繁體中文");
  EXPECT_EQ(page.versionTitle, "Current version · v0.1.0.5");
  EXPECT_EQ(page.checkUpdatesText, "Check for updates");
  EXPECT_FALSE(page.unpairEnabled);
  EXPECT_TRUE(SettingsModel(Running(), kEnglish, "en", "0.1.0.5").unpairEnabled);
  // An unknown language code selects English rather than an index outside the list. The index
  // comes from a second call but is used on the first page's names, which works because the list
  // does not depend on the selected language.
  EXPECT_EQ(page.languageNames[SettingsModel(unpaired, kEnglish, "xx", "0.1.0.5").selectedLanguage], "English");
}

// Takes the name shown in the list and returns its code. An empty result covers two cases, the
// active language and a name that is not listed, so a caller cannot tell them apart and has
// nothing to change in either.
TEST(LanguageChoice, ChangesOnlyToAnotherListedLanguage) {
  EXPECT_EQ(LanguageChoice("Deutsch", "en"), "de");
  EXPECT_EQ(LanguageChoice("简体中文", "en"), "zh-CN");
  EXPECT_EQ(LanguageChoice("English", "en"), std::nullopt) << "the active language: nothing to do";
  EXPECT_EQ(LanguageChoice("Klingon", "en"), std::nullopt);
}

TEST(CheckPairCode, EightBytesWithoutSurroundingBlanks) {
  // Seven letters among four blanks are eleven bytes in all, so this fails only if the length is
  // taken after trimming.
  const auto shortCode = CheckPairCode("  ABCDEFG  ", kEnglish);
  EXPECT_EQ(shortCode.error, "Pairing code");
  // Tabs and line breaks are trimmed as well as spaces, as a pasted code may bring them along. The
  // code handed back is the trimmed one.
  const auto code = CheckPairCode("\t ABCDEFGH \n", kEnglish);
  EXPECT_EQ(code.error, std::nullopt);
  EXPECT_EQ(code.code, "ABCDEFGH");
  EXPECT_EQ(CheckPairCode("", kEnglish).error, "Pairing code");
}

TEST(PairingModel, TextsAndSteps) {
  const PairingPage page = PairingModel(kEnglish);
  EXPECT_EQ(page.title, "Connect this computer");
  EXPECT_EQ(page.placeholder, "Pairing code");
  EXPECT_EQ(page.pairText, "Pair");
  // The step numbers are texts with a leading zero, "01" to "04".
  EXPECT_EQ(page.steps[0].number, "01");
  EXPECT_EQ(page.steps[0].text, "Pairing code");
  EXPECT_EQ(page.steps[1].text, "Calverin cloud");
  EXPECT_EQ(page.steps[2].text, "Printers");
  EXPECT_EQ(page.steps[3].number, "04");
  EXPECT_EQ(page.steps[3].text, "Test print");
}

TEST(TrayModel, StatesInOrderOfPrecedenceWithTheirStatusEntry) {
  // Applies one edit to a fresh copy of the healthy snapshot, so each case below lists only what
  // differs from it and no case affects another.
  auto with = [](auto edit) {
    model::ServiceSnapshot s = Running();
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    model::ServiceSnapshot snapshot;
    TrayState state;
    const char* icon;
    const char* status;
  } cases[] = {
      {"before the first poll", model::ServiceSnapshot{}, TrayState::kDisconnected, "tray-disconnected.png",
       "Needs attention"},
      {"service stopped", with([](auto& s) {
         // Four uncertain jobs would otherwise make this an error; a service that does not answer
         // must outrank what it reported before.
         s.serviceOnline = false;
         s.lastError = "The Windows printing service is not responding.";
         s.uncertainJobs = 4;
       }),
       TrayState::kDisconnected, "tray-disconnected.png", "The Windows printing service is not responding."},
      {"uncertain wins over pending", with([](auto& s) {
         // Either count alone would select a state. The uncertain one wins, and without a last
         // error the status is the general text.
         s.uncertainJobs = 1;
         s.pendingJobs = 3;
       }),
       TrayState::kError, "tray-error.png", "Needs attention"},
      {"uncertain with a last error", with([](auto& s) {
         s.uncertainJobs = 1;
         s.lastError = "Some interrupted print jobs require attention.";
       }),
       TrayState::kError, "tray-error.png", "Some interrupted print jobs require attention."},
      {"pending", with([](auto& s) {
         // The offline printer alone would give a warning; pending jobs outrank it, and the status
         // shows their number.
         s.pendingJobs = 2;
         s.printers = {Printer(1, "Bar", "offline")};
       }),
       TrayState::kPrinting, "tray-printing.png", "Pending · 2"},
      {"one of three printers offline", with([](auto& s) {
         s.printers = {Printer(1, "A", "online"), Printer(2, "B", "offline"), Printer(3, "C", "online")};
         // A last error of blanks counts as none. Otherwise this case would turn into the error
         // state, as a real message does further down.
         s.lastError = "  ";
       }),
       TrayState::kWarning, "tray-warning.png", "B: Needs attention"},
      {"a printer refusing connections", with([](auto& s) {
         s.printers = {Printer(1, "Bar", "error", "connect printer: dial 10.0.0.9:9100: connection refused")};
       }),
       TrayState::kWarning, "tray-warning.png",
       "Bar: The printer refused the connection. Check the printer's IP address and port in the back office."},
      // Never the normal icon or "Online" while nothing can print.
      {"unpaired", with([](auto& s) {
         // The service and the printer are both online, so the missing pairing and the cloud state
         // are what must keep the normal icon away.
         s.paired = false;
         s.cloudOnline = false;
         s.printers = {Printer(1, "Bar", "online")};
       }),
       TrayState::kDisconnected, "tray-disconnected.png",
       "This computer is not paired with Calverin, so nothing prints here. Open the window to pair it."},
      {"cloud down", with([](auto& s) {
         // The service's own message is preferred as the status. The next case has none and gets
         // the built-in sentence for an unreachable cloud.
         s.cloudOnline = false;
         s.lastError = "Calverin cloud is temporarily unavailable.";
         s.printers = {Printer(1, "Bar", "online")};
       }),
       TrayState::kDisconnected, "tray-disconnected.png", "Calverin cloud is temporarily unavailable."},
      {"cloud not reached yet", with([](auto& s) { s.cloudOnline = false; }), TrayState::kDisconnected,
       "tray-disconnected.png",
       "Calverin cloud cannot be reached, so no new print jobs arrive. Check the internet connection."},
      {"credentials refused", with([](auto& s) {
         // Refused credentials compete here with an offline cloud, which alone gives the
         // disconnected state, and with pending jobs, which alone give the printing state. The
         // status is the fixed sentence on pairing again, not the last error.
         s.cloudOnline = false;
         s.credentialsRefused = true;
         s.pendingJobs = 6;
         s.lastError = "Calverin cloud no longer accepts this computer.";
       }),
       TrayState::kError, "tray-error.png",
       "This computer was disconnected in the Calverin back office, so it no longer receives print jobs. Pair it "
       "again with a new pairing code."},
      {"a problem message of the service", with([](auto& s) {
         // With the printer online and no jobs waiting, the message alone raises the error state
         // and becomes the status.
         s.lastError = "Unable to synchronize printer configuration.";
         s.printers = {Printer(1, "Bar", "online")};
       }),
       TrayState::kError, "tray-error.png", "Unable to synchronize printer configuration."},
      {"no printers at all", Running(), TrayState::kNormal, "tray-normal.png", "Online · 0 printers"},
      {"two printers online", with([](auto& s) {
         s.printers = {Printer(1, "A", "online"), Printer(2, "B", "online")};
       }),
       TrayState::kNormal, "tray-normal.png", "Online · 2 printers"},
  };
  for (const auto& c : cases) {
    const TrayMenu menu = TrayModel(c.snapshot, kEnglish);
    EXPECT_EQ(menu.state, c.state) << c.name;
    EXPECT_EQ(TrayIconName(menu.state), c.icon) << c.name;
    // The menu texts are indexed by TrayEntry, so the order of that enum and of the texts must
    // stay the same.
    EXPECT_EQ(menu.texts[size_t(TrayEntry::kStatus)], c.status) << c.name;
    // Ties the tray to Assess: in the normal and printing states there is no cause, and in the
    // others the cause is the same text as the status entry.
    EXPECT_EQ(Assess(c.snapshot, kEnglish).cause,
              c.state == TrayState::kNormal || c.state == TrayState::kPrinting ? "" : c.status)
        << c.name;
  }
  const TrayMenu menu = TrayModel(Running(), kEnglish);
  // Pins the text of all six entries in their order in the menu.
  EXPECT_EQ(menu.texts, (std::array<std::string, 6>{"Calverin Print Agent", "Online · 0 printers", "Detect printers",
                                                    "Check for updates", "Open log folder", "Close"}));
  // Three lines: the program's name, whether it can print, and the status entry.
  EXPECT_EQ(menu.tooltip, "Calverin Print Agent\nReady to print\nOnline · 0 printers");
  model::ServiceSnapshot down = Running();
  down.serviceOnline = false;
  down.lastError = "Windows 打印服务未响应。";
  // The middle line comes from the Chinese translator, while the name stays as it is and the last
  // error is passed through unchanged.
  EXPECT_EQ(TrayModel(down, locale::Translator{"zh-CN"}).tooltip, "Calverin Print Agent\n无法打印\nWindows 打印服务未响应。");
}

// While the service does not answer, what it last said is not shown as current.
TEST(Models, WhileTheServiceIsGoneTheCardsSayUnknown) {
  model::ServiceSnapshot s = Running();
  // One online and one failing printer, so that both a stale "ready" and a stale problem would be
  // noticed below.
  s.printers = {Printer(1, "Bar", "online"), Printer(2, "Kitchen", "offline", "dial: connection refused")};
  s.pendingJobs = 2;
  s.serviceOnline = false;
  s.lastError = "The Windows printing service is not responding.";
  const Label unknown{"Unknown", Emphasis::kSubdued};

  const OverviewPage overview = OverviewModel(s, kEnglish);
  EXPECT_EQ(overview.cards[0].status, unknown);
  // This one card stays definite: that the service does not answer is known, while the cloud and
  // printer states were known only through it.
  EXPECT_EQ(overview.cards[1].status, (Label{"Offline", Emphasis::kError}));
  EXPECT_EQ(overview.cards[2].status, unknown);
  // The count would be "1 / 2" from old data, so it is left out.
  EXPECT_EQ(overview.cards[2].detail, "");
  // Exactly one alert: the Kitchen printer's old error must not add a warning of its own.
  EXPECT_EQ(overview.alerts,
            (std::vector<Alert>{Note(AlertKind::kError, "The Windows printing service is not responding.")}));

  const PrintersPage printers = PrintersModel(s, kEnglish);
  for (const auto& card : printers.printers) {
    EXPECT_EQ(card.status, unknown) << card.name;
    EXPECT_EQ(card.problem, Problem{}) << card.name;
  }
  const TasksPage tasks = TasksModel(s, kEnglish);
  // A dash in place of the stored counts, 2 and 0, since even a zero would claim knowledge that is
  // out of date.
  EXPECT_EQ(tasks.metrics[0].number, "—");
  EXPECT_EQ(tasks.metrics[1].number, "—");
}

TEST(OverviewModel, RefusedCredentialsOfferPairAgainAndAnOfflineCloudIsNoSuccess) {
  model::ServiceSnapshot s = Running();
  s.cloudOnline = false;
  s.credentialsRefused = true;
  s.lastError = "Calverin cloud no longer accepts this computer.";
  // Spanish, while the last error is English, so the expected text can only come from the
  // translator.
  const OverviewPage page = OverviewModel(s, locale::Translator{"es"});
  // The refusal replaces the last error; showing both would report the same problem twice.
  ASSERT_EQ(page.alerts.size(), 1u);
  EXPECT_EQ(page.alerts[0].kind, AlertKind::kError);
  EXPECT_EQ(page.alerts[0].message,
            "Esta computadora se desconectó en el panel de Calverin y ya no recibe trabajos de impresión. Vincúlala "
            "de nuevo con un código nuevo.");
  EXPECT_EQ(page.alerts[0].action, AlertAction::kPairAgain);
  EXPECT_EQ(page.alerts[0].actionText, "Vincular de nuevo");

  // Starts again from the healthy snapshot, so the refused flag and the last error are gone and
  // the offline cloud is the sole problem. It must give a warning without an action, not the
  // success alert.
  s = Running();
  s.cloudOnline = false;
  EXPECT_EQ(OverviewModel(s, kEnglish).alerts,
            (std::vector<Alert>{Note(AlertKind::kWarning, "Calverin cloud cannot be reached, so no new print jobs "
                                                         "arrive. Check the internet connection.")}));
}

}  // namespace
}  // namespace calverin::desktop
