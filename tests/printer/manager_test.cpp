/*
 * Runs the printer manager against a scripted factory, clock and logger, and checks what it
 * records and reports. Configure supplies printers and queue mappings, ProbeAll and Print turn
 * driver results into a stored status for each printer, and Snapshot, Ready and Readiness read
 * that status back. The tests that need overlapping prints hold a write inside the fake driver,
 * start other work, then release it. A few tests use the real factory or the error-text helper
 * directly, to fix the transport choice and the stored wording.
 */
#include "printer/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_logger.h"
#include "fakes/fake_printer.h"
#include "printer/network.h"

namespace calverin::printer {
namespace {

using calverin::testing::FakeClock;
using calverin::testing::FakeFactory;
using calverin::testing::FakeLogger;
using namespace std::chrono_literals;

// The port stays unset, yet the factory test expects 9100 in the address, so that test also covers
// the default port. An empty name becomes "Printer 20" for id 20. The host lies in a range
// reserved for documentation.
model::PrinterConfig Printer(uint64_t id, std::string type = "tcp", std::string name = "") {
  model::PrinterConfig c;
  c.id = id;
  c.printerNo = "P" + std::to_string(id);
  c.name = name.empty() ? "Printer " + std::to_string(id) : name;
  c.connectionType = std::move(type);
  c.host = "192.0.2.10";
  return c;
}

// The printer id is the link to a configuration; a blank queue name is allowed here and is used to
// test the unmapped case.
model::USBMapping Mapping(uint64_t id, std::string queue) {
  model::USBMapping m;
  m.printerID = id;
  m.queueName = std::move(queue);
  return m;
}

// Letter case in the type is ignored but surrounding spaces are not: "TCP" works while " tcp" is
// refused, and the error repeats the type as given, hence the double space. A queue of nothing but
// white space counts as unmapped. An unknown type is reported as unsupported whether or not a
// queue is given.
TEST(DefaultFactory, ChoosesTransportByConnectionType) {
  struct Case {
    std::string type;
    std::string queue;
    std::string want;  // "network", "spooler" or the exact error text
  } cases[] = {
      {"tcp", "", "network"},
      {"TCP", "", "network"},
      {"Ethernet", "", "network"},
      {"wifi", "", "network"},
      {"NETWORK", "", "network"},
      {"usb", "Receipt Printer", "spooler"},
      {"Windows", "  Kitchen  ", "spooler"},
      {"windows_usb", "Bar", "spooler"},
      {"usb", "", "Windows printer queue is not mapped"},
      {"USB", "   ", "Windows printer queue is not mapped"},
      {"windows", "\t\n", "Windows printer queue is not mapped"},
      {" tcp", "", "printer connection type is not supported:  tcp"},
      {"", "", "printer connection type is not supported: "},
      {"Serial", "", "printer connection type is not supported: Serial"},
      {"bluetooth", "Receipt", "printer connection type is not supported: bluetooth"},
  };
  DefaultFactory factory;
  for (const auto& c : cases) {
    SCOPED_TRACE("type \"" + c.type + "\" queue \"" + c.queue + "\"");
    auto driver = factory.NewDriver(Printer(1, c.type), c.queue);
    if (c.want == "network") {
      ASSERT_TRUE(driver) << driver.error().Message();
      auto* net = dynamic_cast<NetworkDriver*>(driver->get());
      ASSERT_NE(net, nullptr);
      EXPECT_EQ(net->address(), "192.0.2.10:9100");
    } else if (c.want == "spooler") {
      ASSERT_TRUE(driver) << driver.error().Message();
      // The spooler driver is recognised here merely by not being a network driver; its own type
      // is not checked.
      EXPECT_EQ(dynamic_cast<NetworkDriver*>(driver->get()), nullptr);
    } else {
      ASSERT_FALSE(driver);
      EXPECT_EQ(driver.error().Message(), c.want);
      // The expected text decides which of the two sentinel errors must match, and the other one
      // must not, so callers can tell a missing mapping from an unsupported type without comparing
      // strings.
      const bool unmapped = c.want == ErrQueueNotMapped().Message();
      EXPECT_EQ(Is(driver.error(), ErrQueueNotMapped()), unmapped);
      EXPECT_EQ(Is(driver.error(), ErrUnsupportedConnection()), !unmapped);
    }
  }
}

// Creating the driver succeeds even though the queue does not exist. The failure has to come from
// Probe and Write, so neither may report success merely because a driver was made.
TEST(DefaultFactory, SpoolerForAMissingQueueNeverPretendsToPrint) {
  DefaultFactory factory;
  auto driver = factory.NewDriver(Printer(1, "usb"), "calverin-no-such-queue");
  ASSERT_TRUE(driver);
  const auto ctx = Context::Background();
  EXPECT_FALSE((*driver)->Probe(ctx));
  EXPECT_FALSE((*driver)->Write(ctx, "\x1B@", {}));
}

// Trimming comes before cutting. With 10 spaces, 300 times y and a z, the result is 300 times y;
// cutting first would have left just 290 of them.
TEST(SafeError, TrimsAndCutsAtThreeHundredBytes) {
  EXPECT_EQ(internal::safeError(Error(std::string(500, 'x'))), std::string(300, 'x'));
  EXPECT_EQ(internal::safeError(Error(" \r\n\tconnect printer: refused \n ")), "connect printer: refused");
  EXPECT_EQ(internal::safeError(Error(std::string(10, ' ') + std::string(300, 'y') + "z")),
            std::string(300, 'y'));
  // A character that would straddle the cut is left out whole.
  const std::string text = std::string(299, 'a') + "\xE2\x82\xAC" + "tail";  // U+20AC
  // The three-byte character fills bytes 300 to 302, so a plain cut at 300 would keep its first
  // byte alone and leave invalid UTF-8.
  EXPECT_EQ(internal::safeError(Error(text)), std::string(299, 'a'));
}

// GoogleTest builds a new fixture for each test, so no status or log entry carries over. The
// manager is built from the three fakes and members are initialised in declaration order, so it
// must stay below them.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeFactory> fake = std::make_shared<FakeFactory>();
  FakeClock clock;
  std::shared_ptr<FakeLogger> logger = std::make_shared<FakeLogger>();
  Manager manager{fake, clock, logger};
  Context ctx = Context::Background();

  // Returns whole attribute maps, so a comparison also fails on an attribute that was not
  // expected, such as an error on an "online" entry.
  std::vector<std::map<std::string, std::string>> Changes(LogLevel level) const {
    std::vector<std::map<std::string, std::string>> out;
    for (const auto& r : logger->Find(level, "printer status changed")) out.push_back(r.attrs);
    return out;
  }
};

// Builds the condition of a printer that did answer its status requests. The flag matters beyond
// the texts: after such a probe the manager asks for the status before it writes.
Condition Said(std::string blocked, std::string warning = "") {
  Condition c;
  c.blocked = std::move(blocked);
  c.warning = std::move(warning);
  c.answersStatus = true;
  return c;
}

// What a printer says about itself decides its status and readiness: blocked is "error"
// with the sentence and not ready, a warning is "online" with the sentence and ready.
TEST_F(ManagerTest, ConditionsDecideStatusAndReadiness) {
  // Printer 4 gets no scripted condition and stands for a plain healthy probe: online, with no
  // sentence.
  manager.Configure({Printer(1), Printer(2), Printer(3), Printer(4)}, {});
  fake->SetProbeCondition(1, Said("printer is out of paper"));
  fake->SetProbeCondition(2, Said("", "printer paper is nearly out"));
  fake->SetProbeCondition(3, Said("printer cover is open"));
  const auto result = manager.ProbeAll(ctx);
  EXPECT_EQ(result.ready, (std::vector<uint64_t>{2, 4}));
  EXPECT_EQ(manager.Ready(), result.ready);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"error", "printer is out of paper"},
      {"online", "printer paper is nearly out"},
      {"error", "printer cover is open"},
      {"online", ""},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(result.printers[i].status, want[i].first) << i;
    EXPECT_EQ(result.printers[i].errorMessage, want[i].second) << i;
  }
  // Readiness puts a fixed prefix before the stored sentence. An id that was never configured gets
  // a different message, without that prefix.
  EXPECT_EQ(manager.Readiness(1).error().Message(), "printer is not ready: printer is out of paper");
  EXPECT_TRUE(manager.Readiness(2));
  EXPECT_EQ(manager.Readiness(9).error().Message(), "printer is not configured");

  // The warning stays through a successful print until a probe says otherwise.
  ASSERT_TRUE(manager.Print(ctx, 2, "a"));
  EXPECT_EQ(manager.Snapshot()[1].errorMessage, "printer paper is nearly out");
  fake->SetProbeCondition(2, Said(""));
  fake->SetProbeCondition(1, Said(""));
  manager.ProbeAll(ctx);
  EXPECT_EQ(manager.Snapshot()[1].errorMessage, "");
  EXPECT_EQ(manager.Ready(), (std::vector<uint64_t>{1, 2, 4}));
}

// A failed print takes the printer out at once, whatever its last probe said; a healthy
// probe or a successful print brings it back. Writes ask the printer's status first only
// while its probes get answers.
TEST_F(ManagerTest, FailedPrintTakesThePrinterOutUntilItIsFoundHealthy) {
  manager.Configure({Printer(1)}, {});
  EXPECT_TRUE(manager.Ready().empty());  // not probed yet
  // Print does not consult readiness: this job goes out although the printer is not in the ready
  // list yet. That is also how a later print can bring a failed printer back.
  ASSERT_TRUE(manager.Print(ctx, 1, "first"));
  manager.ProbeAll(ctx);
  ASSERT_EQ(manager.Ready(), (std::vector<uint64_t>{1}));
  // A queued result serves a single write; later writes succeed again without a reset.
  fake->QueueWriteResult(1, Err("write printer: send to 192.0.2.10:9100: 800 bytes not acknowledged: i/o timeout"));
  ASSERT_FALSE(manager.Print(ctx, 1, "a"));
  EXPECT_TRUE(manager.Ready().empty());
  EXPECT_EQ(manager.Readiness(1).error().Message(),
            "printer is not ready: write printer: send to 192.0.2.10:9100: 800 bytes not acknowledged: i/o timeout");
  manager.ProbeAll(ctx);
  EXPECT_EQ(manager.Ready(), (std::vector<uint64_t>{1}));

  // Even a failure that sent no byte of the job sets the status to "error" and removes the printer
  // from the ready list.
  fake->QueueWriteResult(1, Err(NothingSent(Error("printer is out of paper"))));
  ASSERT_FALSE(manager.Print(ctx, 1, "b"));
  EXPECT_EQ(manager.Snapshot()[0].status, "error");
  EXPECT_TRUE(manager.Ready().empty());
  ASSERT_TRUE(manager.Print(ctx, 1, "c"));  // the operator's test page, after loading paper
  EXPECT_EQ(manager.Ready(), (std::vector<uint64_t>{1}));

  fake->SetProbeCondition(1, Said(""));
  manager.ProbeAll(ctx);
  ASSERT_TRUE(manager.Print(ctx, 1, "d"));
  // Before any probe a printer is asked; a probe without answers stops that, one with
  // answers starts it again.
  EXPECT_EQ(fake->AskedStatus(1), (std::vector<bool>{true, false, false, false, true}));
}

// Five probes give three status changes: unknown to online, online to error, and error to online.
// The second and fourth probes repeat the state before them and must add nothing to the log.
TEST_F(ManagerTest, StatusChangesAreLoggedOnce) {
  manager.Configure({Printer(1)}, {});
  // Only the problem text is set, so nothing blocks the printer and it still counts as online. The
  // unreadable answer is logged as a separate warning.
  Condition garbled;
  garbled.statusProblem = "the printer answered a status request with 0xFF";
  fake->SetProbeCondition(1, garbled);
  manager.ProbeAll(ctx);
  manager.ProbeAll(ctx);  // nothing new: nothing logged
  fake->SetProbeCondition(1, Said("printer is out of paper"));
  manager.ProbeAll(ctx);
  manager.ProbeAll(ctx);
  fake->SetProbeCondition(1, Said(""));
  manager.ProbeAll(ctx);

  // The two equal entries are separate changes: the first probe after configuring, and the
  // recovery from paper out.
  const std::vector<std::map<std::string, std::string>> info = {
      {{"printer_id", "1"}, {"diagnostic", "online"}},
      {{"printer_id", "1"}, {"diagnostic", "online"}},
  };
  EXPECT_EQ(Changes(LogLevel::kInfo), info);
  const std::vector<std::map<std::string, std::string>> warn = {
      {{"printer_id", "1"}, {"diagnostic", "error"}, {"error", "printer is out of paper"}},
  };
  EXPECT_EQ(Changes(LogLevel::kWarn), warn);
  // Two probes in a row met the same unreadable answer, yet one warning is expected.
  const auto problems = logger->Find(LogLevel::kWarn, "printer status answer not understood");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].attrs, (std::map<std::string, std::string>{
                                   {"printer_id", "1"}, {"error", "the printer answered a status request with 0xFF"}}));
}

// The printers are given as 30, 10, 20 and come back sorted by id; later tests rely on this order
// when they index the snapshot. The connection type is shown as configured, not converted to lower
// case, and the error text and success time start empty.
TEST_F(ManagerTest, ConfigureShowsNewPrintersAsUnknownInIdOrder) {
  manager.Configure({Printer(30, "usb"), Printer(10), Printer(20, "Ethernet")}, {});
  const auto snap = manager.Snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].printerID, 10u);
  EXPECT_EQ(snap[1].printerID, 20u);
  EXPECT_EQ(snap[2].printerID, 30u);
  EXPECT_EQ(snap[1], (model::PrinterRuntime{20, "P20", "Printer 20", "Ethernet", "unknown", "", ""}));
}

// Configure has not been called here, so this also covers a manager in its initial state.
TEST_F(ManagerTest, ProbeAllWithoutPrintersReturnsEmptyLists) {
  const auto result = manager.ProbeAll(ctx);
  EXPECT_TRUE(result.ready.empty());
  EXPECT_TRUE(result.printers.empty());
}

// A driver that cannot be created is recorded as offline, just like a failed probe, and does not
// stop the others from being probed. Printer 4 therefore has a status but a probe count of 0.
TEST_F(ManagerTest, ProbeAllRecordsEachOutcome) {
  manager.Configure({Printer(3), Printer(1), Printer(2), Printer(4)}, {});
  fake->SetProbeResult(2, Err("  connect printer: dial 192.0.2.10:9100: i/o timeout\n"));
  fake->SetDriverError(4, Error("printer connection type is not supported: serial"));
  const auto result = manager.ProbeAll(ctx);
  EXPECT_EQ(result.ready, (std::vector<uint64_t>{1, 3}));
  ASSERT_EQ(result.printers.size(), 4u);
  EXPECT_EQ(result.printers[0].status, "online");
  EXPECT_EQ(result.printers[1].status, "offline");
  EXPECT_EQ(result.printers[1].errorMessage, "connect printer: dial 192.0.2.10:9100: i/o timeout");
  EXPECT_EQ(result.printers[2].status, "online");
  EXPECT_EQ(result.printers[3].status, "offline");
  EXPECT_EQ(result.printers[3].errorMessage, "printer connection type is not supported: serial");
  EXPECT_EQ(fake->ProbeCount(4), 0);
  // A healthy probe does not set the success time; that is kept for successful prints.
  for (const auto& p : result.printers) EXPECT_EQ(p.lastSuccessAt, "");
  EXPECT_EQ(result.printers, manager.Snapshot());
}

// This test takes about three real seconds: the probe limit does not follow the fake clock, which
// stands still here. Printer 1 gets the deadline's own error text, and printer 2 must still be
// probed and found ready.
TEST_F(ManagerTest, HangingProbeIsAbandonedAfterThreeSecondsAndTheNextIsProbed) {
  manager.Configure({Printer(1), Printer(2)}, {});
  fake->BlockProbes(1);
  const auto start = SteadyClock::now();
  const auto result = manager.ProbeAll(ctx);
  const auto elapsed = SteadyClock::now() - start;
  // The 50 ms of slack tolerates a timer that fires slightly early. No upper limit is checked.
  EXPECT_GE(elapsed, 3s - 50ms);
  EXPECT_EQ(result.ready, (std::vector<uint64_t>{2}));
  EXPECT_EQ(result.printers[0].status, "offline");
  EXPECT_EQ(result.printers[0].errorMessage, "context deadline exceeded");
  EXPECT_EQ(fake->ProbeCount(2), 1);
}

// Uses a second manager with the real factory, as the missing mapping is detected there. Printer 1
// has no mapping and printer 2 a blank one, and both count as unmapped. The same cause is stored
// as "offline" by a probe but as "error" by a print.
TEST_F(ManagerTest, UnmappedUSBPrinterIsOfflineOnProbeAndErrorOnPrint) {
  Manager real(std::make_shared<DefaultFactory>(), clock);
  real.Configure({Printer(1, "usb"), Printer(2, "windows_usb")}, {Mapping(2, "   ")});
  const auto probed = real.ProbeAll(ctx);
  EXPECT_TRUE(probed.ready.empty());
  for (const auto& p : probed.printers) {
    EXPECT_EQ(p.status, "offline");
    EXPECT_EQ(p.errorMessage, "Windows printer queue is not mapped");
  }
  auto printed = real.Print(ctx, 2, "data");
  ASSERT_FALSE(printed);
  EXPECT_TRUE(Is(printed.error(), ErrQueueNotMapped()));
  EXPECT_TRUE(IsNothingSent(printed.error()));  // no transport, nothing sent
  EXPECT_EQ(real.Snapshot()[1].status, "error");
}

// The caller gets the raw error with its cause chain, while the snapshot gets trimmed text cut to
// 300 bytes. Here 400 letters between white space come back whole from Print but are stored as
// 300.
TEST_F(ManagerTest, PrintReturnsTransportErrorUnchangedAndKeepsItsCleanedText) {
  manager.Configure({Printer(7)}, {});
  const Error cause = Error::Sentinel("broken pipe");
  const Error err = Wrap("write printer", cause);
  fake->QueueWriteResult(7, Err(Error::WithCause("\n " + std::string(400, 'e') + " ", err)));
  auto printed = manager.Print(ctx, 7, "payload");
  ASSERT_FALSE(printed);
  EXPECT_TRUE(Is(printed.error(), cause));
  // A transport failure without the nothing-sent mark must not gain one on the way, since part of
  // the job may have reached the printer.
  EXPECT_FALSE(IsNothingSent(printed.error()));
  EXPECT_EQ(printed.error().Message(), "\n " + std::string(400, 'e') + " ");
  auto snap = manager.Snapshot();
  EXPECT_EQ(snap[0].status, "error");
  EXPECT_EQ(snap[0].errorMessage, std::string(300, 'e'));
  EXPECT_EQ(snap[0].lastSuccessAt, "");
  EXPECT_EQ(fake->Payloads(7), (std::vector<std::string>{"payload"}));
}

// The success time comes from the injected clock: a start at 09:00:00 plus 90 seconds gives
// 09:01:30. The probes an hour later, one healthy and one failing, change the status but must not
// move that time to 10:01:30.
TEST_F(ManagerTest, SuccessAfterFailureStampsAndLaterProbesKeepTheStamp) {
  manager.Configure({Printer(1)}, {});
  fake->QueueWriteResult(1, Err("write printer: reset"));
  ASSERT_FALSE(manager.Print(ctx, 1, "a"));
  clock.Advance(90s);
  ASSERT_TRUE(manager.Print(ctx, 1, "b"));
  auto snap = manager.Snapshot();
  EXPECT_EQ(snap[0].status, "online");
  EXPECT_EQ(snap[0].errorMessage, "");
  EXPECT_EQ(snap[0].lastSuccessAt, "2026-12-14T09:01:30Z");

  clock.Advance(1h);
  manager.ProbeAll(ctx);
  EXPECT_EQ(manager.Snapshot()[0].lastSuccessAt, "2026-12-14T09:01:30Z");
  fake->SetProbeResult(1, Err("connect printer: refused"));
  manager.ProbeAll(ctx);
  snap = manager.Snapshot();
  EXPECT_EQ(snap[0].status, "offline");
  EXPECT_EQ(snap[0].lastSuccessAt, "2026-12-14T09:01:30Z");
}

// Printers and mappings are both keyed by id, so a repeated id replaces the earlier entry instead
// of adding a second one. The driver is made with "Queue B", and one snapshot row remains.
TEST_F(ManagerTest, LaterDuplicatesWin) {
  manager.Configure({Printer(5, "usb", "First"), Printer(5, "usb", "Second")},
                    {Mapping(5, "Queue A"), Mapping(5, "Queue B")});
  // A first sight takes the surviving configuration's fields.
  EXPECT_EQ(manager.Snapshot()[0].name, "Second");
  ASSERT_TRUE(manager.Print(ctx, 5, "x"));
  EXPECT_EQ(fake->QueueNames(5), (std::vector<std::string>{"Queue B"}));
  EXPECT_EQ(manager.Snapshot().size(), 1u);
}

// Configuring a known printer again leaves its visible row alone, so the old name and status stay
// together until the next probe writes a new row from the current configuration.
TEST_F(ManagerTest, KnownPrinterKeepsStatusUntilNextOutcomeRefreshesItsFields) {
  manager.Configure({Printer(1, "tcp", "Old")}, {});
  manager.ProbeAll(ctx);
  manager.Configure({Printer(1, "Ethernet", "New")}, {});
  auto snap = manager.Snapshot();
  EXPECT_EQ(snap[0].name, "Old");
  EXPECT_EQ(snap[0].status, "online");
  manager.ProbeAll(ctx);
  snap = manager.Snapshot();
  EXPECT_EQ(snap[0].name, "New");
  EXPECT_EQ(snap[0].connectionType, "Ethernet");
}

// Removing a printer hides its row but does not discard its status. When it is added again it
// shows the earlier failure instead of starting as "unknown".
TEST_F(ManagerTest, RemovedPrinterIsHiddenAndUnprintableUntilReAdded) {
  manager.Configure({Printer(1), Printer(2)}, {});
  fake->SetWriteResult(2, Err("write printer: paper out"));
  ASSERT_FALSE(manager.Print(ctx, 2, "x"));

  manager.Configure({Printer(1)}, {});
  EXPECT_EQ(manager.Snapshot().size(), 1u);
  auto printed = manager.Print(ctx, 2, "y");
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().Message(), "printer is not configured");
  // The count stays at the one failed write, so the print to the removed printer never reached the
  // driver.
  EXPECT_EQ(fake->WriteCount(2), 1);

  manager.Configure({Printer(1), Printer(2)}, {});
  const auto snap = manager.Snapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[1].status, "error");
  EXPECT_EQ(snap[1].errorMessage, "write printer: paper out");
}

TEST_F(ManagerTest, PrintToUnknownPrinterTouchesNothing) {
  auto printed = manager.Print(ctx, 42, "x");
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().Message(), "printer is not configured");
  EXPECT_TRUE(IsNothingSent(printed.error()));
  // No queue name was recorded, so the factory was not asked for a driver, and the failed call did
  // not create a status row either.
  EXPECT_TRUE(fake->QueueNames(42).empty());
  EXPECT_TRUE(manager.Snapshot().empty());
}

// Waiting until the first write is held inside the fake fixes the order: "second" starts only once
// "first" occupies the printer. Without that wait the two threads could arrive either way round.
TEST_F(ManagerTest, OnePrinterTakesOnePayloadAtATimeWhileOthersProceed) {
  manager.Configure({Printer(1), Printer(2)}, {});
  fake->BlockWrites(1);
  std::jthread first([&] { EXPECT_TRUE(manager.Print(ctx, 1, "first")); });
  ASSERT_TRUE(fake->WaitHeld(1, 1));
  std::jthread second([&] { EXPECT_TRUE(manager.Print(ctx, 1, "second")); });

  // Another printer is not held up by printer 1's output lock.
  EXPECT_TRUE(manager.Print(ctx, 2, "other"));
  // The second payload for printer 1 waits for the first; give it a moment to (wrongly)
  // reach the transport.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fake->WriteCount(1), 1);
  // The status is still "unknown" because an outcome is recorded after the write returns. The call
  // also shows that reading a snapshot does not wait for the print in progress.
  EXPECT_EQ(manager.Snapshot()[0].status, "unknown");

  // One release is enough for both jobs: the second write is not held again.
  fake->Release(1);
  first.join();
  second.join();
  EXPECT_EQ(fake->MaxConcurrentWrites(1), 1);
  EXPECT_EQ(fake->Payloads(1), (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(manager.Snapshot()[0].status, "online");
}

TEST_F(ManagerTest, BeforeSendRunsWhenThePayloadIsNextAndCanStopIt) {
  manager.Configure({Printer(1)}, {});
  fake->BlockWrites(1);
  std::jthread first([&] { EXPECT_TRUE(manager.Print(ctx, 1, "first")); });
  ASSERT_TRUE(fake->WaitHeld(1, 1));
  // Atomic because the hook sets it on the second thread while this thread reads it.
  std::atomic<bool> ran{false};
  std::jthread second([&] {
    EXPECT_TRUE(manager.Print(ctx, 1, "second", [&] {
      ran = true;
      return OkStatus();
    }));
  });
  // While "first" is going out, "second" waits, and so does its hook.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran);
  fake->Release(1);
  first.join();
  second.join();
  EXPECT_TRUE(ran);

  // A refusing hook stops the print before any byte, with its own error.
  auto refused = manager.Print(ctx, 1, "third", []() -> Status { return Err(Error("journal full")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "journal full");
  // The hook's error keeps its message but is marked as nothing sent, so a caller can tell this
  // refusal from a failed transfer.
  EXPECT_TRUE(IsNothingSent(refused.error()));
  EXPECT_EQ(fake->Payloads(1), (std::vector<std::string>{"first", "second"}));
}

// Cancelling must end a write in progress and also free the printer's output lock. If the lock
// stayed taken, the last print would wait forever.
TEST_F(ManagerTest, CancelledPrintReleasesThePrinter) {
  manager.Configure({Printer(1)}, {});
  fake->BlockWrites(1);
  auto [printCtx, cancel] = WithCancel(ctx);
  // The thread gets its own copy of the context, while the manager is used by reference.
  std::jthread held([&, c = printCtx] {
    auto printed = manager.Print(c, 1, "first");
    ASSERT_FALSE(printed);
    EXPECT_TRUE(IsCancelled(printed.error()));
  });
  ASSERT_TRUE(fake->WaitHeld(1, 1));
  cancel();
  held.join();
  // A cancelled print is stored like any other failed one, with the context's own text as the
  // message.
  EXPECT_EQ(manager.Snapshot()[0].status, "error");
  EXPECT_EQ(manager.Snapshot()[0].errorMessage, "context canceled");
  // Lifts the fake's block first, so that the next write is not held and the print tests the
  // manager's lock alone.
  fake->Release(1);
  EXPECT_TRUE(manager.Print(ctx, 1, "next"));
}

// The manager passes on the factory's list or its error unchanged, with no printer configured.
TEST_F(ManagerTest, ListsQueuesThroughTheFactory) {
  fake->SetQueues(std::vector<std::string>{"Bar", "Kitchen"});
  EXPECT_EQ(*manager.ListUSBQueues(ctx), (std::vector<std::string>{"Bar", "Kitchen"}));
  fake->SetQueues(Err("spooler is down"));
  EXPECT_EQ(manager.ListUSBQueues(ctx).error().Message(), "spooler is down");
}

}  // namespace
}  // namespace calverin::printer
