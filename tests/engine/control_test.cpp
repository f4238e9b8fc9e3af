// The operator's operations: pairing, unpairing, USB mappings, queues, detection, test pages.
#include <gtest/gtest.h>

#include <future>

#include "calverin/build_settings.h"
#include "engine/harness.h"

namespace calverin::testing {
namespace {

// Each test scripts the answers of the cloud, store, printer factory or encoder first, acts on an
// engine, then judges it by its Snapshot, the calls recorded on the way and what the store's disk
// holds. Peer runs one engine activity (a claim, a heartbeat, a refresh) and returns when it is
// done, so the order of steps is the test's own. Races are built by holding a call: block it,
// start it on another thread, wait until it is held, do the competing operation, then release and
// join before checking.
model::PairResult PairAnswer() {
  return {.agent = {.id = 88, .restaurantID = 12, .agentNo = "A88", .name = "Kitchen PC", .status = "active"},
          .agentToken = "fresh-token",
          .tokenType = "Bearer"};
}

// What PairAnswer must turn into: the agent's id 88 becomes agentID and its name becomes
// agentName. Tests compare the whole value, so change the two together.
const model::Credentials kPaired{.agentID = 88, .agentToken = "fresh-token", .restaurantID = 12,
                                 .agentName = "Kitchen PC"};

TEST(EnginePair, PairingStoresCredentialsAndRefreshesAtOnce) {
  FakeClock clock;
  Agent a(clock);
  a.cloud->SetPairResult(PairAnswer());
  a.cloud->SetConfig(ConfigWith({Printer(1)}));
  // An unpairing that cannot read the journal leaves an operator message behind.
  a.store->FailNext("list_journal", Error("read journal: io error"));
  ASSERT_FALSE(a.engine->Unpair(a.ctx()));
  ASSERT_FALSE(a.engine->Snapshot().lastError.empty());

  auto paired = a.engine->Pair(a.ctx(), "ABCD-1234");
  ASSERT_TRUE(paired) << paired.error().Message();
  EXPECT_EQ(*paired, kPaired);
  EXPECT_EQ(a.store->Disk().Credentials(), kPaired);

  const auto pair = a.cloud->Calls("pair")[0];
  EXPECT_EQ(pair.text, "ABCD-1234");
  EXPECT_EQ(pair.hostname, "till-1");
  EXPECT_EQ(pair.appVersion, build::kVersion);
  EXPECT_EQ(a.cloud->Calls("config")[0].credentials, kPaired);
  EXPECT_EQ(a.factory->ProbeCount(1), 1);

  const auto snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.paired);
  EXPECT_EQ(snap.agentName, "Kitchen PC");
  EXPECT_EQ(snap.restaurantID, 12u);
  EXPECT_TRUE(snap.cloudOnline);
  EXPECT_TRUE(snap.lastError.empty());
  ASSERT_EQ(snap.printers.size(), 1u);
  EXPECT_EQ(snap.printers[0].status, "online");
}

// Once the credentials are kept, pairing counts as done. A failing first refresh neither turns
// Pair into an error nor leaves its message in lastError.
TEST(EnginePair, PairingSucceedsWhenTheConfigurationCannotBeFetched) {
  FakeClock clock;
  Agent a(clock);
  a.cloud->SetPairResult(PairAnswer());
  a.cloud->FailAlways("config", Error("cloud request failed: 500"));
  ASSERT_TRUE(a.engine->Pair(a.ctx(), "ABCD-1234"));
  const auto snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.paired);
  EXPECT_TRUE(snap.lastError.empty());
}

// Each row stops pairing at a different step, and the one loop below demands the same aftermath:
// an unchanged snapshot, no configuration request and no credentials on disk.
TEST(EnginePair, FailuresLeaveTheEngineAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> arrange;
    std::string error;
    // False only for the row where the store check fails; the other rows get as far as sending the
    // code.
    bool askedCloud = true;
  };
  const Case cases[] = {
      {"rejected code",
       [](Agent& a) { a.cloud->FailAlways("pair", Error("pairing code is invalid or expired")); },
       "pairing code is invalid or expired"},
      {"save fails",
       [](Agent& a) {
         a.cloud->SetPairResult(PairAnswer());
         a.store->FailAlways("save_credentials", Error("write credentials.bin: access denied"));
       },
       "write credentials.bin: access denied"},
      {"credentials cannot be written",
       [](Agent& a) {
         // A good answer is scripted even though it must not be requested, so the store check is
         // the only thing that can make this row fail.
         a.cloud->SetPairResult(PairAnswer());
         a.store->FailAlways("check_credentials", Error("write .calverin-probe: no space left on device"));
       },
       "the credentials cannot be saved on this computer, so pairing was not attempted: "
       "write .calverin-probe: no space left on device",
       false},
      {"answer without agent",
       [](Agent& a) {
         auto answer = PairAnswer();
         // An id of 0 counts as missing. The token stays valid here, and the next row clears the
         // token but keeps id 88, so each half of the check is tested alone.
         answer.agent.id = 0;
         a.cloud->SetPairResult(answer);
       },
       "pairing answer lacks the agent id or token"},
      {"answer without token",
       [](Agent& a) {
         auto answer = PairAnswer();
         answer.agentToken.clear();
         a.cloud->SetPairResult(answer);
       },
       "pairing answer lacks the agent id or token"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Agent a(clock);
    c.arrange(a);
    const auto before = a.engine->Snapshot();
    // Moves time on so that a failed Pair that restamps the snapshot gets a different time; with
    // the clock standing still that would go unnoticed.
    clock.Advance(1s);
    auto paired = a.engine->Pair(a.ctx(), "WRONG");
    ASSERT_FALSE(paired) << c.name;
    EXPECT_EQ(paired.error().Message(), c.error) << c.name;
    EXPECT_EQ(a.engine->Snapshot(), before) << c.name;
    EXPECT_EQ(a.cloud->Count("config"), 0) << c.name;
    EXPECT_FALSE(a.store->Disk().Credentials()) << c.name;
    // The code is only used up once the credentials can be kept.
    EXPECT_EQ(a.cloud->Count("pair"), c.askedCloud ? 1 : 0) << c.name;
  }
}

// A printed job whose acknowledgement the cloud refused at start holds the pairing until
// the acknowledgement retry settles it.
TEST(EngineUnpair, RefusedWhileAJobIsPendingAndAcceptedOnceSettled) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(5, "printed_pending_ack", clock.Now()));
  a.cloud->FailNext("complete", Error("cloud request failed: 503 Service Unavailable"));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());

  auto refused = a.engine->Unpair(a.ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "printing or unresolved print tasks must finish before unpairing");
  EXPECT_EQ(a.cloud->Count("unpair"), 0);
  EXPECT_TRUE(a.engine->Snapshot().paired);

  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(WaitUntil([&] { return a.Journaled() == 0 && a.engine->Snapshot().pendingJobs == 0; }));
  ASSERT_TRUE(a.engine->Unpair(a.ctx()));
  EXPECT_EQ(a.cloud->Calls("unpair")[0].credentials, TestCredentials());
  EXPECT_FALSE(a.store->Disk().Credentials());

  const auto snap = a.engine->Snapshot();
  EXPECT_FALSE(snap.paired);
  EXPECT_FALSE(snap.cloudOnline);
  EXPECT_TRUE(snap.serviceOnline);
  EXPECT_TRUE(snap.agentName.empty());
  EXPECT_EQ(snap.restaurantID, 0u);
  EXPECT_TRUE(snap.recentJobs.empty());
  EXPECT_TRUE(snap.lastHeartbeatAt.empty());
  EXPECT_EQ(snap.version, "0.1.0.5");
  EXPECT_EQ(snap.updatedAt, clock.Now());
  // The former printers stay in the manager and in the snapshot.
  ASSERT_EQ(snap.printers.size(), 1u);
  EXPECT_EQ(snap.printers[0].printerID, 1u);

  // A minute on: no more claims, heartbeats, refreshes or history, while the former
  // printers are still probed; test pages need a configuration.
  const size_t calls = a.cloud->Calls().size();
  const int probes = a.factory->ProbeCount(1);
  for (int s = 0; s < 60; s += 2) ASSERT_TRUE(a.Tick(2s));
  ASSERT_TRUE(a.Stop());
  EXPECT_EQ(a.cloud->Calls().size(), calls);
  EXPECT_GE(a.factory->ProbeCount(1) - probes, 6);
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 1).error().Message(), "printer is not configured");
}

TEST(EngineUnpair, RefusedForUncertainOrServerSideJobs) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  model::JobHistoryResult history;
  history.items = {Job(9)};
  history.items[0].status = "uncertain";
  a.cloud->SetHistory(history);
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().uncertainJobs == 1; }));
  EXPECT_FALSE(a.engine->Unpair(a.ctx()));

  // The next history (with the acknowledgement retry) finds it printed.
  history.items[0].status = "printed";
  a.cloud->SetHistory(history);
  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().uncertainJobs == 0; }));
  EXPECT_TRUE(a.engine->Unpair(a.ctx()));
  ASSERT_TRUE(a.Stop());
}

// The agent is never made ready, so there is no pairing to end at the cloud, but the store is
// still cleared once.
TEST(EngineUnpair, UnpairedServiceClearsTheStoreWithoutACloudCall) {
  FakeClock clock;
  Agent a(clock);
  ASSERT_TRUE(a.engine->Unpair(a.ctx()));
  EXPECT_TRUE(a.cloud->Calls().empty());
  EXPECT_EQ(a.store->Count("clear_credentials"), 1);
}

// The cloud answers the stored credentials with 401: the agent was removed in the back
// office. The operator sees why, the cloud's counts (which it can no longer confirm) go, and
// unpairing ("Pair again") clears the pairing although the cloud refuses that call too.
TEST(EngineUnpair, CredentialsTheCloudRefusesCanBeClearedToPairAgain) {
  const Error refused = Error::WithCause("unauthorized: agent credentials are missing or invalid",
                                         engine::ErrCredentialsRefused());
  // An agent with one journal entry in `state` and a queued job in the cloud's history,
  // then refused by the cloud.
  auto refusedAgent = [&](FakeClock& clock, std::string state) {
    auto a = std::make_unique<Agent>(clock);
    a->store->Disk().Put(Entry(5, std::move(state), clock.Now()));
    a->Ready();
    model::JobHistoryResult history;
    history.items = {Job(9)};
    history.items[0].status = "queued";
    a->cloud->SetHistory(history);
    Peer::refreshHistory(*a->engine, a->ctx());
    a->cloud->FailEverything(refused);
    Peer::heartbeat(*a->engine, a->ctx());
    return a;
  };

  FakeClock clock;
  auto a = refusedAgent(clock, "claimed");
  auto snap = a->engine->Snapshot();
  EXPECT_TRUE(snap.credentialsRefused);
  EXPECT_FALSE(snap.cloudOnline);
  EXPECT_EQ(snap.lastError,
            "Calverin cloud no longer accepts this computer. It was disconnected in the back office; pair it "
            "again to resume printing.");
  // The cloud's queued job no longer counts, nor shows; the local entry does.
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_TRUE(snap.recentJobs.empty());
  // A later failure of another call keeps the reason.
  Peer::refreshConfig(*a->engine, a->ctx());
  EXPECT_TRUE(a->engine->Snapshot().credentialsRefused);

  // The entry of a job that never reached a printer does not hold the pairing: it goes, as
  // it could never be reported, and the refused unpair call does not stop the rest.
  auto unpaired = a->engine->Unpair(a->ctx());
  ASSERT_TRUE(unpaired) << unpaired.error().Message();
  EXPECT_EQ(a->cloud->Count("unpair"), 1);
  EXPECT_EQ(a->Journaled(), 0);
  EXPECT_FALSE(a->store->Disk().Credentials());
  snap = a->engine->Snapshot();
  EXPECT_FALSE(snap.paired);
  EXPECT_FALSE(snap.credentialsRefused);
  EXPECT_TRUE(snap.lastError.empty());
  EXPECT_EQ(a->logger->Find(LogLevel::kInfo, "agent unpaired").size(), 1u);

  // A job that may be on paper still holds it.
  for (const char* state : {"printing", "printed_pending_ack"}) {
    auto b = refusedAgent(clock, state);
    EXPECT_EQ(b->engine->Unpair(b->ctx()).error().Message(),
              "printing or unresolved print tasks must finish before unpairing") << state;
    EXPECT_EQ(b->Journaled(), 1) << state;
    EXPECT_TRUE(b->engine->Snapshot().paired) << state;
  }

  // Without a refusal, the same entry refuses unpairing as before, and an unreachable cloud
  // is only unavailable.
  Agent c(clock);
  c.store->Disk().Put(Entry(6, "claimed", clock.Now()));
  c.Ready();
  EXPECT_FALSE(c.engine->Unpair(c.ctx()));
  c.cloud->FailAlways("heartbeat", Error("dial: connection refused"));
  Peer::heartbeat(*c.engine, c.ctx());
  EXPECT_FALSE(c.engine->Snapshot().credentialsRefused);
  EXPECT_EQ(c.engine->Snapshot().lastError, "Calverin cloud is temporarily unavailable.");
}

TEST(EngineLog, PairingUnpairingAndTestPrintsAreLogged) {
  FakeClock clock;
  Agent a(clock);
  a.cloud->FailAlways("pair", Error("invalid_pairing_code: pairing code is unknown"));
  EXPECT_FALSE(a.engine->Pair(a.ctx(), "ABCD-1234"));
  auto failed = a.logger->Find(LogLevel::kWarn, "pair agent");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].attrs["error"], "invalid_pairing_code: pairing code is unknown");

  a.cloud->Succeed("pair");
  a.cloud->SetPairResult(PairAnswer());
  a.cloud->SetConfig(ConfigWith({Printer(1)}));
  ASSERT_TRUE(a.engine->Pair(a.ctx(), "ABCD-1234"));
  auto paired = a.logger->Find(LogLevel::kInfo, "agent paired");
  ASSERT_EQ(paired.size(), 1u);
  EXPECT_EQ(paired[0].attrs["diagnostic"], "agent 88 \"Kitchen PC\"");
  // The token never reaches the log.
  for (const auto& r : a.logger->Records()) {
    for (const auto& [key, value] : r.attrs) EXPECT_EQ(value.find("fresh-token"), std::string::npos) << r.msg;
  }

  ASSERT_TRUE(a.engine->TestPrint(a.ctx(), 1));
  a.factory->SetWriteResult(1, Err("connection reset by peer"));
  EXPECT_FALSE(a.engine->TestPrint(a.ctx(), 1));
  auto printed = a.logger->Find(LogLevel::kInfo, "test print");
  ASSERT_EQ(printed.size(), 1u);
  EXPECT_EQ(printed[0].attrs["printer_id"], "1");
  auto refused = a.logger->Find(LogLevel::kWarn, "test print");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].attrs["error"], "connection reset by peer");

  a.cloud->FailAlways("unpair", Error("dial: connection refused"));
  EXPECT_FALSE(a.engine->Unpair(a.ctx()));
  EXPECT_EQ(a.logger->Find(LogLevel::kWarn, "unpair agent")[0].attrs["error"], "dial: connection refused");
}

TEST(EngineMappings, TheSnapshotCarriesTheMappings) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  const std::vector<model::USBMapping> mappings = {{.printerID = 1, .queueName = "Bar-USB", .updatedAt = "2026-03-01T10:00:00Z"}};
  ASSERT_TRUE(a.engine->SetUSBMappings(mappings));
  EXPECT_EQ(a.engine->DetectPrinters(a.ctx()).usbMappings, mappings);
}

TEST(EngineUnpair, FailuresKeepTheAgentPaired) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"cloud refuses", [](Agent& a) { a.cloud->FailAlways("unpair", Error("connection refused")); },
       "connection refused"},
      {"clear fails",
       [](Agent& a) { a.store->FailAlways("clear_credentials", Error("remove credentials.bin: access denied")); },
       "remove credentials.bin: access denied"},
      // An unreadable journal may hold jobs that unpairing would strand.
      {"journal unreadable", [](Agent& a) { a.store->FailAlways("list_journal", Error("read journal: io error")); },
       "read journal: io error"},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Agent a(clock);
    a.Ready();
    c.arrange(a);
    auto unpaired = a.engine->Unpair(a.ctx());
    ASSERT_FALSE(unpaired) << c.name;
    EXPECT_EQ(unpaired.error().Message(), c.error) << c.name;
    EXPECT_TRUE(a.engine->Snapshot().paired) << c.name;
    // The snapshot flag alone could mislead, so a claim is made too: it must still reach the cloud
    // with the old credentials.
    Peer::claim(*a.engine, a.ctx());
    EXPECT_EQ(a.cloud->Calls("claim").back().credentials, TestCredentials()) << c.name;
  }
}

TEST(EngineMappings, SavedMappingsReachThePrinterManager) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2, 58, "usb")});
  ASSERT_TRUE(a.engine->SetUSBMappings({{.printerID = 2, .queueName = "EPSON TM-T20", .updatedAt = "x"}}));
  EXPECT_EQ(a.store->Disk().Mappings().size(), 1u);
  // Detection makes the manager ask the factory for its printers again, so the last queue name
  // recorded for printer 2 is the mapping now in force.
  a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(a.factory->QueueNames(2).back(), "EPSON TM-T20");

  // The list replaces the former one instead of being merged into it: an empty list takes printer
  // 2 back to no queue name.
  ASSERT_TRUE(a.engine->SetUSBMappings({}));
  a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(a.factory->QueueNames(2).back(), "");

  a.store->FailAlways("save_mappings", Error("write usb-mappings.bin: disk full"));
  auto saved = a.engine->SetUSBMappings({{.printerID = 2, .queueName = "Other", .updatedAt = ""}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "write usb-mappings.bin: disk full");
  a.engine->DetectPrinters(a.ctx());
  // A mapping that could not be saved must not take effect either: the name stays empty and does
  // not become "Other".
  EXPECT_EQ(a.factory->QueueNames(2).back(), "");
}

// The operator saves a mapping while a configuration refresh holds a reading of the
// mapping file from just before: the refresh must not install its outdated copy.
TEST(EngineMappings, SaveDuringAConfigurationRefreshStays) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2, 58, "usb")});
  a.store->HoldMappingsRead();
  std::jthread refresh([&] { Peer::refreshConfig(*a.engine, a.ctx()); });
  ASSERT_TRUE(a.store->WaitHeld());
  ASSERT_TRUE(a.engine->SetUSBMappings({{.printerID = 2, .queueName = "Kitchen", .updatedAt = "x"}}));
  a.store->Release();
  refresh.join();

  a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(a.factory->QueueNames(2).back(), "Kitchen");
  EXPECT_TRUE(a.engine->TestPrint(a.ctx(), 2));  // the refreshed configuration has it
}

// A cloud activity of the run loop that was under way when the agent was unpaired: its
// answer belongs to the former pairing and shows nowhere afterwards. (The loop's first
// configuration, heartbeat and history, each held in turn.)
TEST(EngineUnpair, AnswersForTheFormerPairingAreDropped) {
  struct Case {
    const char* method;
    std::function<void(Agent&, const model::ServiceSnapshot&)> check;
  };
  const Case cases[] = {
      {"heartbeat", [](Agent&, const model::ServiceSnapshot& snap) { EXPECT_TRUE(snap.lastHeartbeatAt.empty()); }},
      {"config",
       [](Agent& a, const model::ServiceSnapshot& snap) {
         auto printed = a.engine->TestPrint(a.ctx(), 2);
         ASSERT_FALSE(printed);
         EXPECT_EQ(printed.error().Message(), "printer is not configured");
         ASSERT_EQ(snap.printers.size(), 1u);  // the former printer, as after every unpair
         EXPECT_EQ(snap.printers[0].printerID, 1u);
       }},
      {"history", [](Agent&, const model::ServiceSnapshot& snap) { EXPECT_TRUE(snap.recentJobs.empty()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    FakeClock clock;
    Agent a(clock);
    a.Ready({Printer(1)});
    a.cloud->SetConfig(ConfigWith({Printer(1), Printer(2)}));
    model::PrintJob done = Job(4);
    done.status = "printed";
    a.cloud->SetHistory({.items = {done}, .total = 1});
    a.cloud->Block(c.method);
    a.Start();
    ASSERT_TRUE(a.cloud->WaitHeld(c.method, 1));
    ASSERT_TRUE(a.engine->Unpair(a.ctx()));
    a.cloud->Release(c.method);
    ASSERT_TRUE(a.Stop());

    const auto snap = a.engine->Snapshot();
    EXPECT_FALSE(snap.paired);
    EXPECT_FALSE(snap.cloudOnline);
    EXPECT_TRUE(snap.lastError.empty());
    c.check(a, snap);
  }
}

// A claim under way when the operator unpairs may be leasing jobs: unpairing waits for it
// and then counts them, instead of leaving them to a journal without credentials.
TEST(EngineUnpair, WaitsForAClaimInFlightAndCountsItsJobs) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->QueueClaim(ClaimOf({Job(5)}));
  a.cloud->Block("claim");
  std::jthread claimer([&] { Peer::claim(*a.engine, a.ctx()); });
  ASSERT_TRUE(a.cloud->WaitHeld("claim", 1));
  auto unpaired = std::async(std::launch::async, [&] { return a.engine->Unpair(a.ctx()); });
  a.cloud->Release("claim");
  const Status result = unpaired.get();
  claimer.join();

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "printing or unresolved print tasks must finish before unpairing");
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 1);  // queued, no worker runs
  EXPECT_EQ(a.cloud->Count("unpair"), 0);
  EXPECT_EQ(a.store->Disk().Credentials(), TestCredentials());
  EXPECT_TRUE(a.engine->Snapshot().paired);
}

// While pairing changes no claim starts; a claim that was already under way when a new
// pairing took over hands its jobs back with the credentials they were leased with.
TEST(EnginePair, ClaimsStayOutOfAPairingChange) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->Block("unpair");
  auto unpaired = std::async(std::launch::async, [&] { return a.engine->Unpair(a.ctx()); });
  ASSERT_TRUE(a.cloud->WaitHeld("unpair", 1));
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), 0);
  a.cloud->Release("unpair");
  ASSERT_TRUE(unpaired.get());

  Agent b(clock);
  b.Ready();
  b.cloud->QueueClaim(ClaimOf({Job(5), Job(6)}));
  b.cloud->Block("claim");
  std::jthread claimer([&] { Peer::claim(*b.engine, b.ctx()); });
  ASSERT_TRUE(b.cloud->WaitHeld("claim", 1));
  b.cloud->SetPairResult(PairAnswer());
  ASSERT_TRUE(b.engine->Pair(b.ctx(), "ABCD-1234"));
  b.cloud->Release("claim");
  claimer.join();

  for (uint64_t id : {5, 6}) {
    const auto calls = b.cloud->JobCalls(id);
    ASSERT_EQ(calls.size(), 1u) << id;
    EXPECT_EQ(calls[0].method, "fail");
    EXPECT_TRUE(calls[0].retry);
    EXPECT_EQ(calls[0].text, "Print Agent pairing changed before printing");
    EXPECT_EQ(calls[0].credentials, TestCredentials());
  }
  EXPECT_EQ(b.Journaled(), 0);
  // Nothing of them is left to hold the new pairing.
  EXPECT_TRUE(b.engine->Unpair(b.ctx()));
}

// The agent is not paired here: listing queues needs no pairing, and the manager's error reaches
// the operator unchanged.
TEST(EngineQueues, ListingComesFromThePrinterManager) {
  FakeClock clock;
  Agent a(clock);
  a.factory->SetQueues(std::vector<std::string>{"Kitchen", "Bar"});
  EXPECT_EQ(*a.engine->ListUSBQueues(a.ctx()), (std::vector<std::string>{"Kitchen", "Bar"}));
  a.factory->SetQueues(Err("enumerate printers: rpc server unavailable"));
  EXPECT_EQ(a.engine->ListUSBQueues(a.ctx()).error().Message(), "enumerate printers: rpc server unavailable");
}

TEST(EngineDetect, ProbesAndReturnsTheFreshSnapshot) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2)});
  a.factory->SetProbeResult(2, Err("dial 192.0.2.2:9100: no route to host"));
  // Moves time on so that a snapshot left over from before the detection would carry an older
  // time.
  clock.Advance(3s);
  const auto snap = a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(snap.updatedAt, clock.Now());
  ASSERT_EQ(snap.printers.size(), 2u);
  EXPECT_EQ(snap.printers[1].status, "offline");
  EXPECT_EQ(snap.printers[1].errorMessage, "dial 192.0.2.2:9100: no route to host");
  // Only printer 1 is offered to the next claim.
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Calls("claim")[0].printerIDs, (std::vector<uint64_t>{1}));
}

TEST(EngineTestPrint, PrintsTheTestPageWithoutCloudOrJournal) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2, 58)});
  // Counted after the agent is ready, so the comparison at the end covers only what the test pages
  // cause.
  const size_t calls = a.cloud->Calls().size();

  auto unknown = a.engine->TestPrint(a.ctx(), 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "printer is not configured");
  EXPECT_EQ(a.factory->WriteCount(1) + a.factory->WriteCount(2), 0);

  ASSERT_TRUE(a.engine->TestPrint(a.ctx(), 2));
  // The name and the 58 mm width come from printer 2's own configuration.
  EXPECT_EQ(a.factory->Payloads(2), (std::vector<std::string>{"test page|Printer 2|58mm"}));

  a.encoder->FailTestPage(Error("load font: file is truncated"));
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 2).error().Message(), "load font: file is truncated");
  // The page is encoded before it is written, so the encoder must work again for the write error
  // to be reached.
  a.encoder->FailTestPage(std::nullopt);
  a.factory->SetWriteResult(2, Err("connection reset by peer"));
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 2).error().Message(), "connection reset by peer");
  // A failed test page also marks the printer itself, here the second in the manager's list.
  EXPECT_EQ(a.manager->Snapshot()[1].status, "error");

  EXPECT_EQ(a.cloud->Calls().size(), calls);
  EXPECT_EQ(a.store->Count("put_journal"), 0);
}

// Any interactive account may ask for test pages: on each printer one prints at a time and
// at most three start within a minute, whatever their outcome; other printers are not held.
TEST(EngineTestPrint, LimitedPerPrinterWithAClearMessage) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2)});

  a.factory->BlockWrites(2);
  std::jthread first([&] { EXPECT_TRUE(a.engine->TestPrint(a.ctx(), 2)); });
  ASSERT_TRUE(a.factory->WaitHeld(2, 1));
  auto busy = a.engine->TestPrint(a.ctx(), 2);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Message(), "a test page is already printing on this printer");
  ASSERT_TRUE(a.engine->TestPrint(a.ctx(), 1));  // another printer prints meanwhile
  a.factory->Release(2);
  first.join();

  a.factory->SetWriteResult(2, Err("connection reset by peer"));
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 2).error().Message(), "connection reset by peer");
  a.factory->SetWriteResult(2, OkStatus());
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(a.engine->TestPrint(a.ctx(), 2));  // the third within the minute
  auto flood = a.engine->TestPrint(a.ctx(), 2);
  ASSERT_FALSE(flood);
  EXPECT_EQ(flood.error().Message(),
            "test pages are limited to 3 a minute on each printer: try again in 40 seconds");
  EXPECT_EQ(a.factory->WriteCount(2), 3);

  // A minute after the first, its place is free again.
  clock.Advance(std::chrono::seconds(40));
  EXPECT_TRUE(a.engine->TestPrint(a.ctx(), 2));
  EXPECT_EQ(a.factory->WriteCount(2), 4);
}

}  // namespace
}  // namespace calverin::testing
