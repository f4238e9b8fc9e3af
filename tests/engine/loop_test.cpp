// The run loop: start-up, timers, configuration refresh, probing, heartbeats and stopping.
#include <gtest/gtest.h>

#include "calverin/build_settings.h"
#include "engine/harness.h"
#include "ipc/protocol.h"
#include "printer/manager.h"

namespace calverin::testing {
namespace {

TEST(EngineLoop, UnpairedStartMakesNoCloudCallsButProbesAndPublishes) {
  FakeClock clock;
  Agent a(clock);
  // Printers left in the manager by an earlier configuration keep being probed.
  a.manager->Configure({Printer(1)}, {});
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.factory->ProbeCount(1) >= 1; }));
  // A full minute of ticks, waiting for each probe so that no tick is folded into the next.
  for (int probes = 2; probes <= 7; ++probes) {
    for (int i = 0; i < 5; ++i) clock.Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return a.factory->ProbeCount(1) >= probes; }));
  }
  ASSERT_TRUE(a.Stop());

  EXPECT_TRUE(a.cloud->Calls().empty());
  const auto snap = a.engine->Snapshot();
  EXPECT_FALSE(snap.paired);
  ASSERT_EQ(snap.printers.size(), 1u);
  EXPECT_EQ(snap.printers[0].status, "online");
  EXPECT_TRUE(snap.serviceOnline);
  EXPECT_TRUE(snap.recentJobs.empty());
  // An empty journal needs no credentials to be settled.
  EXPECT_TRUE(a.logger->Find(LogLevel::kError, "recover durable print journal").empty());
}

TEST(EngineLoop, PairedStartRefreshesProbesBeatsAndFetchesHistory) {
  FakeClock clock;
  Agent a(clock);
  a.Paired({Printer(1), Printer(2, 58, "usb")});
  a.factory->SetProbeResult(2, Err("Windows printer queue is not mapped"));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(a.Stop());

  std::vector<std::string> order;
  for (const auto& c : a.cloud->Calls()) order.push_back(c.method);
  EXPECT_EQ(order, (std::vector<std::string>{"config", "heartbeat", "history"}));

  const auto beat = a.cloud->Calls("heartbeat")[0];
  EXPECT_EQ(beat.credentials, TestCredentials());
  EXPECT_EQ(beat.appVersion, build::kVersion);
  EXPECT_EQ(beat.hostname, "till-1");
  ASSERT_EQ(beat.printers.size(), 2u);
  EXPECT_EQ(beat.printers[0], (model::PrinterHeartbeat{"P1", "online", ""}));
  EXPECT_EQ(beat.printers[1],
            (model::PrinterHeartbeat{"P2", "offline", "Windows printer queue is not mapped"}));

  const auto snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.paired);
  EXPECT_EQ(snap.agentName, "Front counter");
  EXPECT_EQ(snap.restaurantID, 3u);
  EXPECT_TRUE(snap.cloudOnline);
  EXPECT_EQ(snap.lastHeartbeatAt, FormatTextTime(clock.Now()));
  EXPECT_TRUE(snap.lastError.empty());
}

TEST(EngineLoop, TimersDriveEachActivityAtItsPeriod) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  const int probes = a.factory->ProbeCount(1);
  // One minute, one second at a time, each tick taken before the next falls due: however
  // slowly a loaded machine runs the loop's threads, none is folded into the next.
  for (int s = 1; s <= 60; ++s) {
    ASSERT_TRUE(clock.WaitTaken()) << "at " << s << " s";
    clock.Advance(1s);
  }
  ASSERT_TRUE(WaitUntil([&] {
    return a.cloud->Count("claim") >= 30 && a.cloud->Count("config") >= 2 &&
           a.cloud->Count("heartbeat") >= 4 && a.cloud->Count("history") >= 16 &&
           a.factory->ProbeCount(1) - probes >= 6;
  }));
  ASSERT_TRUE(a.Stop());

  EXPECT_EQ(a.cloud->Count("claim"), 30);
  EXPECT_EQ(a.cloud->Count("config"), 2);     // start + 60 s
  EXPECT_EQ(a.cloud->Count("heartbeat"), 4);  // start + 20, 40, 60 s
  EXPECT_EQ(a.factory->ProbeCount(1) - probes, 6);
  // History: with each heartbeat and after every acknowledgement retry (5 s).
  EXPECT_EQ(a.cloud->Count("history"), 4 + 12);
}

// Printers that are switched off answer no probe: each one waits out its 3-second limit.
// Five of them probe at once, and while they wait claims for the printer that is on and
// the retry of a printed job's acknowledgement go on at their own periods.
TEST(EngineLoop, DeadPrintersHoldNeitherClaimsNorAcknowledgements) {
  FakeClock clock;
  Agent a(clock);
  const std::vector<uint64_t> dead = {2, 3, 4, 5, 6};
  a.Paired({Printer(1), Printer(2), Printer(3), Printer(4), Printer(5), Printer(6)});
  for (uint64_t id : dead) a.factory->BlockProbes(id);
  a.store->Disk().Put(Entry(9, "printed_pending_ack", clock.Now()));
  a.cloud->FailAlways("complete", Error("cloud request failed: 503"));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  for (int s = 2; s <= 10; s += 2) {
    clock.Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("claim") >= s / 2; }));
  }
  const auto allHeld = [&] {
    for (uint64_t id : dead) {
      if (!a.factory->WaitHeld(id, 1, 0ms)) return false;
    }
    return true;
  };
  // The pass that fell due at 10 s waits on every dead printer at the same time.
  ASSERT_TRUE(WaitUntil(allHeld));

  a.cloud->Succeed("complete");
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("claim") >= 6; }));
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("claim") >= 7; }));
  clock.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] {
    const auto calls = a.cloud->JobCalls(9);
    return !calls.empty() && calls.back().ok();
  }));
  // All of it while the probes were still waiting.
  EXPECT_TRUE(allHeld());
  for (const auto& c : a.cloud->Calls("claim")) EXPECT_EQ(c.printerIDs, std::vector<uint64_t>{1});
  ASSERT_TRUE(a.Stop());
}

// Time sync may step the wall clock by hours after a failed claim; the pause after it is
// one second of real time either way.
TEST(EngineClaim, BackOffIgnoresWallClockSteps) {
  for (const auto step : {-2h, 2h}) {
    SCOPED_TRACE(step.count());
    FakeClock clock;
    Agent a(clock);
    a.Ready();
    a.cloud->QueueClaimFailure(Error("cloud request failed: 503"));
    Peer::claim(*a.engine, a.ctx());
    ASSERT_EQ(a.cloud->Count("claim"), 1);
    clock.Set(clock.Now() + step);
    clock.Advance(500ms);
    Peer::claim(*a.engine, a.ctx());
    EXPECT_EQ(a.cloud->Count("claim"), 1);
    clock.Advance(500ms);
    Peer::claim(*a.engine, a.ctx());
    EXPECT_EQ(a.cloud->Count("claim"), 2);
  }
}

// A cloud that lists thousands of printers and jobs: the snapshot keeps a bounded share of
// them and stays far below what the desktop program accepts over the control channel.
TEST(EngineSnapshot, HugeCloudAnswersStayWithinTheControlChannel) {
  FakeClock clock;
  Agent a(clock);
  std::vector<model::PrinterConfig> printers;
  for (uint64_t id = 1; id <= 3000; ++id) printers.push_back(Printer(id));
  model::JobHistoryResult history;
  for (uint64_t id = 1; id <= 5000; ++id) {
    model::PrintJob job = Job(id);
    job.status = "printed";
    job.createdAt = FormatTextTime(clock.Now() + std::chrono::seconds(id));  // oldest first
    history.items.push_back(std::move(job));
  }
  a.cloud->SetHistory(history);
  a.Paired(printers);
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(a.Stop());

  const auto snap = a.engine->Snapshot();
  ASSERT_EQ(snap.printers.size(), 256u);
  EXPECT_EQ(snap.printers.back().printerID, 256u);
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 257).error().Message(), "printer is not configured");
  ASSERT_EQ(snap.recentJobs.size(), 20u);
  EXPECT_EQ(snap.recentJobs.front().id, 4981u);
  EXPECT_EQ(snap.recentJobs.back().id, 5000u);
  const auto warned = a.logger->Find(LogLevel::kWarn, "printer configuration over the limit");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs.at("diagnostic"), "kept the first 256 of 3000 printers, dropped 2744");

  ipc::Response response;
  response.ok = true;
  response.snapshot = snap;
  EXPECT_LT(ipc::EncodeResponse(response).size(), ipc::kMaxResponseBytes / 4);
}

TEST(EngineLoop, UnreadableCredentialsRunUnpaired) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->FailAlways("load_credentials", Error("unprotect credentials: the data is invalid"));
  a.Start();
  ASSERT_TRUE(WaitUntil([&] {
    return a.engine->Snapshot().lastError == "Unable to read the protected Print Agent credentials.";
  }));
  clock.Advance(20s);
  ASSERT_TRUE(a.Stop());
  EXPECT_TRUE(a.cloud->Calls().empty());
  EXPECT_FALSE(a.engine->Snapshot().paired);
  EXPECT_EQ(a.logger->Find(LogLevel::kError, "load agent credentials").size(), 1u);
}

TEST(EngineLoop, RunOnlyOnce) {
  FakeClock clock;
  Agent a(clock);
  a.manager->Configure({Printer(1)}, {});
  a.Start();
  ASSERT_TRUE(WaitUntil([&] { return a.factory->ProbeCount(1) >= 1; }));
  auto again = a.engine->Run(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "print engine is already running");
  EXPECT_TRUE(a.Stop());
}

TEST(EngineConfig, MappingsUnreadableKeepsTheOldPrintersUntilTheNextRefresh) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1)});
  a.cloud->SetConfig(ConfigWith({Printer(2)}));
  a.store->FailNext("load_mappings", Error("read usb-mappings.bin: access denied"));

  Peer::refreshConfig(*a.engine, a.ctx());
  auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.lastError, "Unable to read local USB printer mappings.");
  ASSERT_EQ(a.manager->Snapshot().size(), 1u);
  EXPECT_EQ(a.manager->Snapshot()[0].printerID, 1u);
  EXPECT_TRUE(a.engine->TestPrint(a.ctx(), 1));

  Peer::refreshConfig(*a.engine, a.ctx());
  snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.lastError.empty());
  ASSERT_EQ(snap.printers.size(), 1u);
  EXPECT_EQ(snap.printers[0].printerID, 2u);
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 1).error().Message(), "printer is not configured");
}

TEST(EngineConfig, FailedRefreshKeepsConfigurationAndCloudState) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1)});
  ASSERT_TRUE(a.engine->Snapshot().cloudOnline);
  a.cloud->FailAlways("config", Error("cloud request failed: 401 invalid agent token"));
  Peer::refreshConfig(*a.engine, a.ctx());
  const auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.lastError, "Unable to synchronize printer configuration.");
  EXPECT_TRUE(snap.cloudOnline);  // only heartbeats say the cloud is gone
  EXPECT_TRUE(snap.paired);       // the service never unpairs by itself
  EXPECT_TRUE(a.engine->TestPrint(a.ctx(), 1));
  EXPECT_EQ(a.manager->Snapshot().size(), 1u);
}

TEST(EngineConfig, PrinterConfigIsTheFirstWithTheId) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(4, 58), Printer(4, 80), Printer(5)});
  ASSERT_TRUE(a.engine->TestPrint(a.ctx(), 4));
  EXPECT_EQ(a.factory->Payloads(4), (std::vector<std::string>{"test page|Printer 4|58mm"}));
  EXPECT_EQ(a.engine->TestPrint(a.ctx(), 6).error().Message(), "printer is not configured");
  // The manager keeps one printer per id.
  EXPECT_EQ(a.engine->Snapshot().printers.size(), 2u);
}

TEST(EngineConfig, PrintersWithoutATransportAreNeverReady) {
  FakeClock clock;
  // The production factory: these connection types have no transport, so nothing is dialled.
  auto manager = std::make_shared<printer::Manager>(std::make_shared<printer::DefaultFactory>(), clock);
  auto cloud = std::make_shared<FakeCloud>(&clock);
  auto store = std::make_shared<FakeStore>();
  cloud->SetPairResult(PairResultFor(TestCredentials()));
  cloud->SetConfig(ConfigWith({Printer(1, 80, "bluetooth"), Printer(2, 80, "")}));
  auto engine = engine::New(cloud, store, manager, std::make_shared<FakeEncoder>(), NullLogger(),
                            {.clock = &clock, .hostname = "till-1"});
  ASSERT_TRUE(engine->Pair(Context::Background(), "TEST-CODE"));  // refreshes and probes
  Peer::claim(*engine, Context::Background());

  EXPECT_EQ(cloud->Count("claim"), 0);
  const auto snap = engine->Snapshot();
  ASSERT_EQ(snap.printers.size(), 2u);
  EXPECT_EQ(snap.printers[0].status, "offline");
  EXPECT_EQ(snap.printers[0].errorMessage, "printer connection type is not supported: bluetooth");
  EXPECT_EQ(snap.printers[1].status, "offline");
}

TEST(EngineConfig, ConfigurationWithoutPrintersStopsClaiming) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1)});
  a.cloud->SetConfig(ConfigWith({}));
  Peer::refreshConfig(*a.engine, a.ctx());
  a.engine->DetectPrinters(a.ctx());
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), 0);
  EXPECT_TRUE(a.engine->Snapshot().printers.empty());
}

TEST(EngineHeartbeat, FailureAndRecoveryOfTheCloud) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->FailNext("heartbeat", Error::DeadlineExceeded());
  Peer::heartbeat(*a.engine, a.ctx());
  auto snap = a.engine->Snapshot();
  EXPECT_FALSE(snap.cloudOnline);
  EXPECT_EQ(snap.lastError, "Calverin cloud is temporarily unavailable.");
  EXPECT_TRUE(snap.lastHeartbeatAt.empty());

  // A configuration refresh alone brings it back.
  Peer::refreshConfig(*a.engine, a.ctx());
  snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.cloudOnline);
  EXPECT_TRUE(snap.lastError.empty());

  a.cloud->FailNext("heartbeat", Error("connection refused"));
  Peer::heartbeat(*a.engine, a.ctx());
  clock.Advance(20s);
  Peer::heartbeat(*a.engine, a.ctx());
  snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.cloudOnline);
  EXPECT_TRUE(snap.lastError.empty());
  EXPECT_EQ(snap.lastHeartbeatAt, FormatTextTime(clock.Now()));
}

TEST(EngineHeartbeat, PrinterStatusesAsTheyAre) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2), Printer(3), Printer(4)});
  a.cloud->SetConfig(ConfigWith({Printer(1), Printer(2), Printer(3), Printer(4), Printer(5)}));
  a.factory->SetProbeResult(2, Err(" paper out \n"));
  Peer::refreshConfig(*a.engine, a.ctx());
  a.engine->DetectPrinters(a.ctx());  // 1, 3, 4 and 5 online, 2 offline
  a.factory->SetWriteResult(3, Err("connection reset by peer"));
  ASSERT_FALSE(a.manager->Print(a.ctx(), 3, "x"));
  a.cloud->SetConfig(ConfigWith({Printer(1), Printer(2), Printer(3), Printer(4), Printer(5), Printer(6)}));
  Peer::refreshConfig(*a.engine, a.ctx());  // 6 is new: unknown

  Peer::heartbeat(*a.engine, a.ctx());
  const auto beat = a.cloud->Calls("heartbeat").back();
  std::vector<std::string> statuses;
  for (const auto& p : beat.printers) statuses.push_back(p.status);
  EXPECT_EQ(statuses, (std::vector<std::string>{"online", "offline", "error", "online", "online", "unknown"}));
  EXPECT_EQ(beat.printers[1].errorMessage, "paper out");
}

// Stopping with jobs queued: every job goes to a worker with the ended context and fails at
// its first cloud call; its "claimed" entry stays for the next start, which hands it back.
TEST(EngineStop, QueuedJobsFailAtTheirFirstCloudCallAndComeBackAtTheNextStart) {
  FakeClock clock;
  auto disk = std::make_shared<FakeDisk>();
  const std::vector<model::PrinterConfig> printers = {Printer(1), Printer(2), Printer(3), Printer(4)};
  {
    Agent a(clock, disk);
    a.Paired(printers);
    // Over four printers: one job of each is in progress, three wait behind them.
    std::vector<model::PrintJob> jobs;
    for (uint64_t id = 1; id <= 7; ++id) jobs.push_back(Job(id, (id - 1) % 4 + 1));
    a.cloud->QueueClaim(ClaimOf(jobs));
    a.cloud->Block("renew");
    a.Start();
    ASSERT_TRUE(a.WaitStarted());
    clock.Advance(2s);
    ASSERT_TRUE(a.cloud->WaitHeld("renew", 4));
    // Four in progress, three waiting.
    ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 7; }));

    ASSERT_TRUE(a.Stop());

    for (uint64_t id = 1; id <= 7; ++id) {
      const auto calls = a.cloud->JobCalls(id);
      ASSERT_EQ(calls.size(), 1u) << id;
      EXPECT_EQ(calls[0].method, "renew");
      ASSERT_TRUE(calls[0].error.has_value());
      EXPECT_TRUE(IsCancelled(*calls[0].error));
      EXPECT_EQ(disk->Entry(id)->state, "claimed");
    }
    for (const auto& p : printers) EXPECT_EQ(a.factory->WriteCount(p.id), 0);
    EXPECT_EQ(a.logger->Find(LogLevel::kError, "process print job").size(), 7u);
  }
  Agent b(clock, disk);
  b.Paired(printers);
  b.Start();
  ASSERT_TRUE(b.WaitStarted());
  for (uint64_t id = 1; id <= 7; ++id) {
    const auto calls = b.cloud->JobCalls(id);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "fail");
    EXPECT_TRUE(calls[0].retry);
    EXPECT_EQ(calls[0].text, "Print Agent restarted before physical printing");
  }
  EXPECT_EQ(b.Journaled(), 0);
}

// A claim that returns more jobs than the printer's lane holds waits for room and loses
// nothing; the operator's snapshot polls run alongside.
TEST(EngineStop, ClaimLargerThanTheQueueWaitsForRoom) {
  FakeClock clock;
  Agent a(clock);
  a.Paired({Printer(1)}, 50);
  std::vector<model::PrintJob> jobs;
  for (uint64_t id = 1; id <= 45; ++id) jobs.push_back(Job(id));
  a.cloud->QueueClaim(ClaimOf(jobs));
  a.encoder->Block();
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  // One job of the printer is in progress at a time, forty wait in its lane.
  ASSERT_TRUE(a.encoder->WaitHeld(1));
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 41; }));
  EXPECT_EQ(a.cloud->Calls("claim")[0].limit, 50);

  std::atomic<bool> polling{true};
  std::jthread poller([&] {
    while (polling) (void)a.engine->Snapshot();
  });
  a.encoder->Release();
  ASSERT_TRUE(WaitUntil([&] {
    int done = 0;
    for (const auto& c : a.cloud->Calls("complete")) done += c.ok();
    return done == 45;
  }));
  polling = false;
  for (uint64_t id = 1; id <= 45; ++id) EXPECT_EQ(PrintsOf(*a.factory, 1, id), 1) << id;
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 0; }));
  EXPECT_EQ(a.Journaled(), 0);
  EXPECT_TRUE(a.Stop());
}

// Stopping while a claim waits for room: the claim gives up, and every job either went into
// the queue before the end (and is settled like the others) or was dropped unreported.
TEST(EngineStop, StopWhileAClaimWaitsForRoomLosesNothing) {
  FakeClock clock;
  Agent a(clock);
  a.Paired({Printer(1)}, 45);
  std::vector<model::PrintJob> jobs;
  for (uint64_t id = 1; id <= 45; ++id) jobs.push_back(Job(id));
  a.cloud->QueueClaim(ClaimOf(jobs));
  a.encoder->Block();
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(a.encoder->WaitHeld(1));
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 41; }));

  ASSERT_TRUE(a.Stop());
  for (uint64_t id = 1; id <= 41; ++id) EXPECT_EQ(a.store->Disk().Entry(id)->state, "claimed") << id;
  // Room may appear as the run ends, as the workers let go of their jobs.
  for (uint64_t id = 42; id <= 45; ++id) {
    if (a.store->Disk().Entry(id)) {
      EXPECT_EQ(a.store->Disk().Entry(id)->state, "claimed") << id;
    } else {
      EXPECT_TRUE(a.cloud->JobCalls(id).empty()) << id;
    }
  }
  EXPECT_EQ(a.factory->WriteCount(1), 0);
  for (const auto& c : a.cloud->Calls("fail")) EXPECT_FALSE(c.ok());
}

// A cloud that refuses, times out or answers garbage on every call: the loop keeps going,
// shows the problem and nothing is printed or lost.
class EngineHostileCloud : public ::testing::TestWithParam<Error> {};

TEST_P(EngineHostileCloud, LoopKeepsRunningAndShowsTheProblem) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(9, "printed_pending_ack", clock.Now()));
  a.cloud->FailEverything(GetParam());
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  for (int beats = 2; beats <= 4; ++beats) {
    for (int s = 0; s < 20; s += 2) clock.Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("heartbeat") >= beats; }));
  }
  // The retry's own thread may not have taken any of its ticks yet on a loaded machine.
  ASSERT_TRUE(WaitUntil([&] {
    return a.cloud->Count("config") >= 2 &&
           !a.logger->Find(LogLevel::kWarn, "retry printed job acknowledgement").empty();
  }));
  ASSERT_TRUE(a.Stop());

  const auto snap = a.engine->Snapshot();
  EXPECT_TRUE(snap.paired);
  EXPECT_FALSE(snap.cloudOnline);
  EXPECT_FALSE(snap.lastError.empty());
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_EQ(a.store->Disk().Entry(9)->state, "printed_pending_ack");
  EXPECT_GE(a.logger->Find(LogLevel::kWarn, "retry printed job acknowledgement").size(), 1u);
  EXPECT_EQ(a.logger->Find(LogLevel::kError, "recover durable print journal").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Failures, EngineHostileCloud,
                         ::testing::Values(Error("cloud request failed: 403 agent disabled"),
                                           Error::DeadlineExceeded(),
                                           Error("decode cloud response: syntax error at byte 1")));

}  // namespace
}  // namespace calverin::testing
