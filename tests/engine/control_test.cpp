// The operator's operations: pairing, unpairing, USB mappings, queues, detection, test pages.
#include <gtest/gtest.h>

#include "calverin/build_settings.h"
#include "engine/harness.h"

namespace calverin::testing {
namespace {

model::PairResult PairAnswer() {
  return {.agent = {.id = 88, .restaurantID = 12, .agentNo = "A88", .name = "Kitchen PC", .status = "active"},
          .agentToken = "fresh-token",
          .tokenType = "Bearer"};
}

const model::Credentials kPaired{.agentID = 88, .agentToken = "fresh-token", .restaurantID = 12,
                                 .agentName = "Kitchen PC"};

TEST(EnginePair, PairingStoresCredentialsAndRefreshesAtOnce) {
  FakeClock clock;
  Agent a(clock);
  a.cloud->SetPairResult(PairAnswer());
  a.cloud->SetConfig(ConfigWith({Printer(1)}));
  a.store->FailAlways("load_credentials", Error("unused"));
  Peer::loadCredentials(*a.engine);  // leaves an operator message behind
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

TEST(EnginePair, FailuresLeaveTheEngineAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Agent&)> arrange;
    std::string error;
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
         a.cloud->SetPairResult(PairAnswer());
         a.store->FailAlways("check_credentials", Error("write .calverin-probe: no space left on device"));
       },
       "the credentials cannot be saved on this computer, so pairing was not attempted: "
       "write .calverin-probe: no space left on device",
       false},
      {"answer without agent",
       [](Agent& a) {
         auto answer = PairAnswer();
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

TEST(EngineUnpair, RefusedWhileAJobIsPendingAndAcceptedOnceSettled) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.store->Disk().Put(Entry(5, "printed_pending_ack", clock.Now()));

  auto refused = a.engine->Unpair(a.ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "printing or unresolved print tasks must finish before unpairing");
  EXPECT_EQ(a.cloud->Count("unpair"), 0);
  EXPECT_TRUE(a.engine->Snapshot().paired);

  Peer::retryPrintedAcknowledgements(*a.engine, a.ctx());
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

  // No more claims, heartbeats, refreshes or history; test pages need a configuration.
  const size_t calls = a.cloud->Calls().size();
  Peer::claim(*a.engine, a.ctx());
  Peer::heartbeat(*a.engine, a.ctx());
  Peer::refreshConfig(*a.engine, a.ctx());
  Peer::refreshHistory(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Calls().size(), calls);
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 1).error().Message(), "printer is not configured");
}

TEST(EngineUnpair, RefusedForUncertainOrServerSideJobs) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  model::JobHistoryResult history;
  history.items = {Job(9)};
  history.items[0].status = "uncertain";
  a.cloud->SetHistory(history);
  Peer::refreshHistory(*a.engine, a.ctx());
  EXPECT_FALSE(a.engine->Unpair(a.ctx()));

  history.items[0].status = "printed";
  a.cloud->SetHistory(history);
  Peer::refreshHistory(*a.engine, a.ctx());
  EXPECT_TRUE(a.engine->Unpair(a.ctx()));
}

TEST(EngineUnpair, UnpairedServiceClearsTheStoreWithoutACloudCall) {
  FakeClock clock;
  Agent a(clock);
  ASSERT_TRUE(a.engine->Unpair(a.ctx()));
  EXPECT_TRUE(a.cloud->Calls().empty());
  EXPECT_EQ(a.store->Count("clear_credentials"), 1);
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
  a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(a.factory->QueueNames(2).back(), "EPSON TM-T20");

  ASSERT_TRUE(a.engine->SetUSBMappings({}));
  a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(a.factory->QueueNames(2).back(), "");

  a.store->FailAlways("save_mappings", Error("write usb-mappings.bin: disk full"));
  auto saved = a.engine->SetUSBMappings({{.printerID = 2, .queueName = "Other", .updatedAt = ""}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "write usb-mappings.bin: disk full");
  a.engine->DetectPrinters(a.ctx());
  EXPECT_EQ(a.factory->QueueNames(2).back(), "");
}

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
  const size_t calls = a.cloud->Calls().size();

  auto unknown = a.engine->TestPrint(a.ctx(), 3);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "printer is not configured");
  EXPECT_EQ(a.factory->WriteCount(1) + a.factory->WriteCount(2), 0);

  ASSERT_TRUE(a.engine->TestPrint(a.ctx(), 2));
  EXPECT_EQ(a.factory->Payloads(2), (std::vector<std::string>{"test page|Printer 2|58mm"}));

  a.encoder->FailTestPage(Error("load font: file is truncated"));
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 2).error().Message(), "load font: file is truncated");
  a.encoder->FailTestPage(std::nullopt);
  a.factory->SetWriteResult(2, Err("connection reset by peer"));
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 2).error().Message(), "connection reset by peer");
  EXPECT_EQ(a.manager->Snapshot()[1].status, "error");

  EXPECT_EQ(a.cloud->Calls().size(), calls);
  EXPECT_EQ(a.store->Count("put_journal"), 0);
}

}  // namespace
}  // namespace calverin::testing
