// Claiming jobs and printing them with the journal.
#include <gtest/gtest.h>

#include "engine/harness.h"

namespace calverin::testing {
namespace {

TEST(EngineClaim, BackOffDoublesUpToThirtySecondsAndResetsOnSuccess) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->FailAlways("claim", Error("cloud request failed: 502 Bad Gateway"));

  // Each failed claim sets the pause; claims before its end are not sent, the first at its
  // end is.
  const int pauses[] = {1, 2, 4, 8, 16, 30, 30};
  int sent = 0;
  for (int pause : pauses) {
    Peer::claim(*a.engine, a.ctx());
    ASSERT_EQ(a.cloud->Count("claim"), ++sent);
    clock.Advance(std::chrono::seconds(pause) - 1ms);
    Peer::claim(*a.engine, a.ctx());
    EXPECT_EQ(a.cloud->Count("claim"), sent) << "claimed during a pause of " << pause;
    clock.Advance(1ms);
  }
  EXPECT_EQ(a.engine->Snapshot().lastError, "Unable to receive print jobs.");
  EXPECT_EQ(a.logger->Find(LogLevel::kWarn, "claim print jobs").size(), 7u);

  a.cloud->Succeed("claim");
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), sent + 1);
  // No pause after a success.
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), sent + 2);
  // A successful claim does not clear the message; the next refresh or heartbeat does.
  EXPECT_EQ(a.engine->Snapshot().lastError, "Unable to receive print jobs.");

  // The next failure pauses from the start again: a second.
  a.cloud->FailNext("claim", Error("timeout"));
  Peer::claim(*a.engine, a.ctx());
  clock.Advance(999ms);
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), sent + 3);
  clock.Advance(1ms);
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), sent + 4);
}

TEST(EngineClaim, LimitComesFromTheConfigurationWithFiveByDefault) {
  struct Case {
    int64_t configured;
    int64_t asked;
  };
  for (const Case c : {Case{0, 5}, Case{-3, 5}, Case{1, 1}, Case{12, 12}}) {
    FakeClock clock;
    Agent a(clock);
    a.Ready({Printer(2), Printer(1), Printer(3)}, c.configured);
    a.factory->SetProbeResult(3, Err("connection refused"));
    a.engine->DetectPrinters(a.ctx());
    Peer::claim(*a.engine, a.ctx());
    const auto claims = a.cloud->Calls("claim");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].limit, c.asked) << c.configured;
    EXPECT_EQ(claims[0].printerIDs, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(claims[0].credentials, TestCredentials());
  }
}

TEST(EngineClaim, NoClaimWithoutReadyPrinterOrCredentials) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.factory->SetProbeResult(1, Err("connection refused"));
  a.engine->DetectPrinters(a.ctx());
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), 0);

  Agent unpaired(clock);
  unpaired.manager->Configure({Printer(1)}, {});
  unpaired.engine->DetectPrinters(unpaired.ctx());
  Peer::claim(*unpaired.engine, unpaired.ctx());
  EXPECT_TRUE(unpaired.cloud->Calls().empty());
}

TEST(EngineClaim, ClaimedJobsAreQueuedInOrderAndCounted) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->QueueClaim(ClaimOf({Job(11), Job(12), Job(13)}));
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 3);  // no worker runs: all three wait
}

// A job the cloud client could not decode fails on its own, with retry as any document
// that cannot be rendered; the good jobs around it are queued.
TEST(EngineClaim, UndecodableJobFailsOnItsOwnAndTheOthersAreQueued) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  const std::string why = "decode print job: cannot decode number into PrintJob.print_job_no of type string";
  model::ClaimResult claim = ClaimOf({Job(11), Job(13)});
  claim.undecodable = {{.id = 12, .printerID = 1, .error = why},
                       {.id = 0, .printerID = 0, .error = "decode print job: cannot decode string into PrintJob of type object"}};
  a.cloud->QueueClaim(claim);
  Peer::claim(*a.engine, a.ctx());

  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 2);
  const auto fails = a.cloud->Calls("fail");
  ASSERT_EQ(fails.size(), 1u);  // nothing to report for a job without an id
  EXPECT_EQ(fails[0].jobID, 12u);
  EXPECT_TRUE(fails[0].retry);
  EXPECT_EQ(fails[0].text, why);
  const auto logged = a.logger->Find(LogLevel::kError, "process print job");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].attrs, (std::map<std::string, std::string>{{"job_id", "12"}, {"printer_id", "1"}, {"error", why}}));
  EXPECT_EQ(logged[1].attrs.at("job_id"), "0");
  EXPECT_EQ(a.store->Count("put_journal"), 0);
}

std::vector<model::PrintJob> Jobs(uint64_t first, int count) {
  std::vector<model::PrintJob> jobs;
  for (int i = 0; i < count; ++i) jobs.push_back(Job(first + i));
  return jobs;
}

// While claims come back full (five jobs, the default limit) the engine claims again within
// the same tick; a short claim, a failure or a full queue ends the round.
TEST(EngineClaim, FullClaimsAreFollowedAtOnceWhileTheBacklogLasts) {
  struct Case {
    std::string name;
    size_t alreadyQueued;
    std::vector<int> answers;  // jobs per claim answer; -1: the claim fails
    int wantClaims;
    size_t wantQueued;
  };
  const std::vector<Case> cases = {
      {"backlog drains to a short claim", 0, {5, 5, 2}, 3, 12},
      {"backlog ends exactly at a full claim", 0, {5, 5}, 3, 10},  // the third comes back empty
      {"a failure ends the round", 0, {5, -1, 5}, 2, 5},
      {"a full queue ends the round", 30, {5, 5, 5}, 2, 40},
      {"one short claim is one claim", 0, {3, 5}, 1, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    Agent a(clock);
    a.Ready();
    for (size_t i = 0; i < tc.alreadyQueued; ++i) ASSERT_TRUE(Peer::enqueue(*a.engine, Job(1000 + i)));
    uint64_t next = 1;
    for (int n : tc.answers) {
      if (n < 0) {
        a.cloud->QueueClaimFailure(Error("cloud request failed: 502 Bad Gateway"));
        continue;
      }
      a.cloud->QueueClaim(ClaimOf(Jobs(next, n)));
      next += n;
    }
    Peer::claim(*a.engine, a.ctx());
    EXPECT_EQ(a.cloud->Count("claim"), tc.wantClaims);
    EXPECT_EQ(a.engine->Snapshot().pendingJobs, static_cast<int64_t>(tc.wantQueued));
  }
}

// A failure inside a round backs off as any failed claim does: the next tick sends nothing.
TEST(EngineClaim, FailureInsideARoundKeepsItsBackOff) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->QueueClaim(ClaimOf(Jobs(1, 5)));
  a.cloud->QueueClaimFailure(Error("timeout"));
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), 2);
  clock.Advance(999ms);
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), 2);
  clock.Advance(1ms);
  Peer::claim(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Count("claim"), 3);
}

// A cloud that hands out more than asked for can fill a lane: the claim waits for room.
TEST(EngineClaim, EndOfRunWhileWaitingForRoomDropsTheRestUnreported) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  for (uint64_t id = 1; id <= 35; ++id) ASSERT_TRUE(Peer::enqueue(*a.engine, Job(id)));
  a.cloud->QueueClaim(ClaimOf(Jobs(101, 7)));
  auto run = WithCancel(Context::Background());
  std::jthread claiming([&] { Peer::claim(*a.engine, run.ctx); });
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("claim") == 1 && a.engine->Snapshot().pendingJobs == 40; }));
  run.cancel();
  claiming.join();

  for (const auto& c : a.cloud->Calls()) {
    EXPECT_TRUE(c.method == "pair" || c.method == "config" || c.method == "claim") << c.method;
  }
  EXPECT_EQ(a.store->Count("put_journal"), 0);
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 40);
}

TEST(EngineProcess, PrintsWithTheJournalWrittenBeforeEachStep) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2, 58)});
  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(21, 2)));

  EXPECT_EQ(a.store->Writes(21),
            (std::vector<std::string>{"claimed", "printing", "printed_pending_ack", "delete"}));
  std::vector<std::string> calls;
  for (const auto& c : a.cloud->Calls()) {
    if (c.method == "renew" || c.method == "complete" || c.method == "fail" || c.method == "history") {
      calls.push_back(c.method);
      EXPECT_EQ(c.credentials, TestCredentials());
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"renew", "complete", "history"}));
  ASSERT_EQ(a.factory->Payloads(2).size(), 1u);
  EXPECT_EQ(a.factory->Payloads(2)[0], "58mm|" + Job(21, 2).payloadJSON);
  EXPECT_EQ(a.Journaled(), 0);
  EXPECT_EQ(a.engine->Snapshot().printers[1].lastSuccessAt, FormatTextTime(clock.Now()));
}

// A character no font has prints as a box; the job prints, and the log says which job
// on which printer and how many characters, so that someone can install the font.
TEST(EngineProcess, CharactersWithoutAGlyphAreLoggedAndTheJobStillPrints) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2)});
  model::PrintJob job = Job(23, 2);
  job.payloadJSON = R"({"document":{"schema_version":1,"blocks":[{"type":"text","text":"unreadable"}]}})";
  a.encoder->MissGlyphsIn("unreadable", 3);
  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), job));
  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(24, 2)));

  EXPECT_EQ(a.factory->Payloads(2).size(), 2u);
  const auto warned = a.logger->Find(LogLevel::kWarn, "print job has characters without a glyph");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs.at("job_id"), "23");
  EXPECT_EQ(warned[0].attrs.at("printer_id"), "2");
  EXPECT_EQ(warned[0].attrs.at("diagnostic"), "3 characters print as boxes: no installed font has them");
}

TEST(EngineProcess, JournalEntryRecordsTheJobAsClaimed) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.cloud->FailNext("renew", Error("lease expired"));
  a.cloud->FailNext("fail", Error("lease expired"));
  const model::PrintJob job = Job(22);
  ASSERT_FALSE(Peer::process(*a.engine, a.ctx(), job));
  const auto entry = a.store->Disk().Entry(22);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, (model::JournalEntry{.job = job, .state = "claimed", .printerID = 1, .updatedAt = clock.Now(), .readError = {}}));
}

// A job waiting for its printer while another job prints there has not reached paper: a
// stop at that moment must leave it "claimed" (handed back), never "printing" (uncertain).
TEST(EngineProcess, JobWaitingForItsPrinterIsStillOnlyClaimed) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.factory->BlockWrites(1);
  std::jthread first([&] { EXPECT_TRUE(Peer::process(*a.engine, a.ctx(), Job(23))); });
  ASSERT_TRUE(a.factory->WaitHeld(1, 1));
  std::jthread second([&] { EXPECT_TRUE(Peer::process(*a.engine, a.ctx(), Job(24))); });
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("renew") == 2; }));
  std::this_thread::sleep_for(50ms);  // time for the second job to (wrongly) move on

  ASSERT_TRUE(a.store->Disk().Entry(23).has_value());
  EXPECT_EQ(a.store->Disk().Entry(23)->state, "printing");
  ASSERT_TRUE(a.store->Disk().Entry(24).has_value());
  EXPECT_EQ(a.store->Disk().Entry(24)->state, "claimed");

  a.factory->Release(1);
  first.join();
  second.join();
  EXPECT_EQ(a.store->Writes(24),
            (std::vector<std::string>{"claimed", "printing", "printed_pending_ack", "delete"}));
  EXPECT_EQ(PrintsOf(*a.factory, 1, 24), 1);
}

// Each failure of a job's steps, and what the cloud, the journal and the printer see.
struct StepFailure {
  const char* name;
  std::function<void(Agent&)> arrange;
  std::string error;                                   // process's error
  std::optional<std::pair<bool, std::string>> report;  // Fail's retry flag and message
  std::optional<std::string> left;                     // journal state left behind
  int prints;
  uint64_t printerID = 1;
};

class EngineProcessFailure : public ::testing::TestWithParam<StepFailure> {};

TEST_P(EngineProcessFailure, FollowsTheRulesOfItsStep) {
  const StepFailure& f = GetParam();
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  f.arrange(a);

  auto done = Peer::process(*a.engine, a.ctx(), Job(31, f.printerID));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), f.error);

  const auto fails = a.cloud->Calls("fail");
  if (f.report) {
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_EQ(fails[0].jobID, 31u);
    EXPECT_EQ(fails[0].retry, f.report->first);
    EXPECT_EQ(fails[0].text, f.report->second);
  } else {
    EXPECT_TRUE(fails.empty());
  }
  const auto entry = a.store->Disk().Entry(31);
  EXPECT_EQ(entry ? std::optional<std::string>(entry->state) : std::nullopt, f.left);
  EXPECT_EQ(PrintsOf(*a.factory, f.printerID, 31), f.prints);
  // Once the worker lets go, a "printing" entry counts as uncertain.
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  EXPECT_EQ(a.engine->Snapshot().uncertainJobs, f.left == "printing" ? 1 : 0);
  // Only an entry left behind keeps the job pending (and refuses unpairing).
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, f.left ? 1 : 0);
}

using Report = std::pair<bool, std::string>;
const Error kRefused("cloud request failed: 500 Internal Server Error");
constexpr auto kNoop = [](Agent&) {};

INSTANTIATE_TEST_SUITE_P(
    Steps, EngineProcessFailure,
    ::testing::Values(
        StepFailure{"printer_not_configured", kNoop, "printer configuration is unavailable",
                    Report{true, "printer configuration is unavailable"}, std::nullopt, 0, 9},
        StepFailure{"printer_not_configured_report_refused",
                    [](Agent& a) { a.cloud->FailAlways("fail", kRefused); },
                    "printer configuration is unavailable",
                    Report{true, "printer configuration is unavailable"}, std::nullopt, 0, 9},
        StepFailure{"claimed_write",
                    [](Agent& a) { a.store->FailJournalWrite("claimed", Error("write journal: disk full")); },
                    "write journal: disk full", Report{true, "write journal: disk full"}, std::nullopt, 0},
        StepFailure{"render",
                    [](Agent& a) {
                      a.encoder->FailNext(Error("decode print document: unknown block type \"video\""));
                    },
                    "decode print document: unknown block type \"video\"",
                    Report{true, "decode print document: unknown block type \"video\""}, std::nullopt, 0},
        StepFailure{"render_report_refused",
                    [](Agent& a) {
                      a.encoder->FailNext(Error("empty print payload"));
                      a.cloud->FailAlways("fail", kRefused);
                    },
                    "empty print payload", Report{true, "empty print payload"}, "claimed", 0},
        // Nothing reached the printer after a failed renewal or a failed "printing" write:
        // the job goes back at once, and its entry with it, so it neither waits for the
        // next start nor blocks unpairing.
        StepFailure{"renew", [](Agent& a) { a.cloud->FailAlways("renew", Error("lease lost")); },
                    "lease lost", Report{true, "lease lost"}, std::nullopt, 0},
        StepFailure{"renew_report_refused",
                    [](Agent& a) {
                      a.cloud->FailAlways("renew", Error("lease lost"));
                      a.cloud->FailAlways("fail", kRefused);
                    },
                    "lease lost", Report{true, "lease lost"}, "claimed", 0},
        StepFailure{"printing_write",
                    [](Agent& a) { a.store->FailJournalWrite("printing", Error("write journal: io error")); },
                    "write journal: io error", Report{true, "Unable to persist printing state"}, std::nullopt, 0},
        StepFailure{"printing_write_report_refused",
                    [](Agent& a) {
                      a.store->FailJournalWrite("printing", Error("write journal: no space left on device"));
                      a.cloud->FailAlways("fail", kRefused);
                    },
                    "write journal: no space left on device", Report{true, "Unable to persist printing state"},
                    "claimed", 0},
        StepFailure{"printer_refuses",
                    [](Agent& a) { a.factory->SetWriteResult(1, Err("write 192.0.2.1:9100: connection reset")); },
                    "write 192.0.2.1:9100: connection reset",
                    Report{false, "write 192.0.2.1:9100: connection reset"}, std::nullopt, 1},
        // The printer refused the connection after its probe: not a byte left, so the job
        // may print again. (The fake records the payload it was handed all the same.)
        StepFailure{"printer_refuses_connection",
                    [](Agent& a) {
                      a.factory->SetWriteResult(
                          1, Err(printer::NothingSent(Error("connect printer: dial 192.0.2.1:9100: connection refused"))));
                    },
                    "connect printer: dial 192.0.2.1:9100: connection refused",
                    Report{true, "connect printer: dial 192.0.2.1:9100: connection refused"}, std::nullopt, 1},
        StepFailure{"printer_refuses_connection_report_refused",
                    [](Agent& a) {
                      a.factory->SetWriteResult(1, Err(printer::NothingSent(Error("connection refused"))));
                      a.cloud->FailAlways("fail", kRefused);
                    },
                    "connection refused", Report{true, "connection refused"}, "claimed", 1},
        StepFailure{"no_transport",
                    [](Agent& a) { a.factory->SetDriverError(1, Error("Windows printer queue is not mapped")); },
                    "Windows printer queue is not mapped", Report{true, "Windows printer queue is not mapped"},
                    std::nullopt, 0},
        StepFailure{"printer_refuses_report_refused",
                    [](Agent& a) {
                      a.factory->SetWriteResult(1, Err("printer offline"));
                      a.cloud->FailAlways("fail", kRefused);
                    },
                    "printer offline", Report{false, "printer offline"}, "printing", 1},
        // The job is reported printed all the same (EngineDiskFull); when the cloud refuses
        // that too, "printing" stays and the job is uncertain.
        StepFailure{"printed_write_and_complete",
                    [](Agent& a) {
                      a.store->FailJournalWrite("printed_pending_ack", Error("write journal: io error"));
                      a.cloud->FailAlways("complete", kRefused);
                    },
                    "write journal: io error", std::nullopt, "printing", 1},
        StepFailure{"complete", [](Agent& a) { a.cloud->FailAlways("complete", kRefused); },
                    kRefused.Message(), std::nullopt, "printed_pending_ack", 1},
        StepFailure{"delete",
                    [](Agent& a) { a.store->FailJournalWrite("delete", Error("remove journal 31.bin: busy")); },
                    "remove journal 31.bin: busy", std::nullopt, "printed_pending_ack", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Jobs through the workers: duplicates of a job in progress are not printed twice.
TEST(EngineWorker, JobAlreadyInProgressIsNotProcessedAgain) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.cloud->QueueClaim(ClaimOf({Job(41), Job(41)}));
  a.cloud->Block("renew");
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(a.cloud->WaitHeld("renew", 1));
  ASSERT_TRUE(WaitUntil([&] { return a.logger->Find(LogLevel::kError, "process print job").size() == 1; }));
  const auto record = a.logger->Find(LogLevel::kError, "process print job")[0];
  EXPECT_EQ(record.attrs.at("job_id"), "41");
  EXPECT_EQ(record.attrs.at("printer_id"), "1");
  EXPECT_EQ(record.attrs.at("error"), "print job is already in progress");
  a.cloud->Release("renew");
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("complete") == 1; }));
  ASSERT_TRUE(a.Stop());
  EXPECT_EQ(PrintsOf(*a.factory, 1, 41), 1);
  EXPECT_EQ(a.cloud->JobCalls(41).size(), 2u);  // one renew, one complete
}

// A job on its printer right now is pending, not uncertain: only a "printing" entry that no
// worker holds was interrupted after printing began.
TEST(EngineWorker, JobPrintingNowIsPendingNotUncertain) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.cloud->QueueClaim(ClaimOf({Job(81)}));
  a.factory->BlockWrites(1);
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(a.Tick(2s));
  ASSERT_TRUE(a.factory->WaitHeld(1, 1));
  EXPECT_EQ(a.store->Disk().Entry(81)->state, "printing");
  const auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_EQ(snap.uncertainJobs, 0);

  a.factory->Release(1);
  ASSERT_TRUE(WaitUntil([&] { return a.Journaled() == 0; }));
  ASSERT_TRUE(a.Stop());
}

TEST(EngineWorker, FailedJobIsLoggedWithItsIds) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.cloud->QueueClaim(ClaimOf({Job(51, 8)}));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return !a.logger->Find(LogLevel::kError, "process print job").empty(); }));
  ASSERT_TRUE(a.Stop());
  const auto record = a.logger->Find(LogLevel::kError, "process print job")[0];
  EXPECT_EQ(record.attrs, (std::map<std::string, std::string>{
                              {"job_id", "51"}, {"printer_id", "8"}, {"error", "printer configuration is unavailable"}}));
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 0);
  EXPECT_TRUE(a.engine->Snapshot().lastError.empty());  // job failures set no operator message
}

// Odd answers from a claim: each job fails on its own, nothing is printed or kept.
TEST(EngineWorker, GarbageJobsFailOneByOne) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  model::PrintJob noID = Job(0);
  model::PrintJob noPrinter = Job(62, 0);
  model::PrintJob badPayload = Job(63);
  badPayload.payloadJSON = "{\"document\":";
  a.encoder->FailPayloadsContaining("{\"document\":", Error("decode print document: unexpected end of input"));
  a.cloud->QueueClaim(ClaimOf({noID, noPrinter, badPayload}));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("fail") == 3; }));
  ASSERT_TRUE(a.Stop());
  for (const auto& c : a.cloud->Calls("fail")) EXPECT_TRUE(c.retry) << c.jobID;
  EXPECT_EQ(a.factory->WriteCount(1), 0);
  EXPECT_EQ(a.Journaled(), 0);
}

// A job handed out again after its lease ran out here is never printed a second time when
// its own entry says it may be on paper: it is settled with the cloud as a start would
// settle it, so that the cloud stops handing it out. The entry is read by the job's id, so
// a journal that cannot be listed as a whole does not hide it.
TEST(EngineProcess, ReissuedJobIsSettledFromItsOwnEntryAndNeverPrintedAgain) {
  struct Case {
    std::string state;
    bool refuse;                 // the cloud refuses the report
    std::string call;            // the job's cloud calls, in order
    std::string text;            // the failure report's message
    bool kept;                   // the entry is still there afterwards
    std::string error;           // process's error; empty: success
    int prints;
  };
  const std::string uncertain = "Print Agent restarted after physical printing began; result is uncertain";
  const Case cases[] = {
      {"printing", false, "fail", uncertain, false,
       "print job already reached the printer (journal state \"printing\")", 0},
      {"printing", true, "fail", uncertain, true, kRefused.Message(), 0},
      {"printed_pending_ack", false, "complete", "", false, "", 0},
      {"printed_pending_ack", true, "complete", "", true, kRefused.Message(), 0},
      {"unreadable", false, "", "", true, "print job already reached the printer (journal state \"unreadable\")", 0},
      {"scanning", false, "", "", true, "print job already reached the printer (journal state \"scanning\")", 0},
      // Nothing reached the printer before: the job simply prints.
      {"claimed", false, "renew,complete", "", false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.refuse ? " refused" : ""));
    FakeClock clock;
    Agent a(clock);
    a.Ready();
    a.store->Disk().Put(Entry(51, c.state, clock.Now()));
    a.store->FailAlways("list_journal", Error("read journal 9.bin: input/output error"));
    if (c.refuse) a.cloud->FailAlways(c.call, kRefused);

    auto done = Peer::process(*a.engine, a.ctx(), Job(51));
    EXPECT_EQ(done ? std::string() : done.error().Message(), c.error);
    std::string calls;
    for (const auto& call : a.cloud->JobCalls(51)) {
      calls += (calls.empty() ? "" : ",") + call.method;
      if (call.method == "fail") {
        EXPECT_FALSE(call.retry);
        EXPECT_EQ(call.text, c.text);
      }
    }
    EXPECT_EQ(calls, c.call);
    EXPECT_EQ(a.store->Disk().Entry(51).has_value(), c.kept);
    EXPECT_EQ(PrintsOf(*a.factory, 1, 51), c.prints);
  }
}

// A journal whose entry cannot be read at all says nothing about the job: it is not
// printed, and nothing is reported; its lease runs out and the cloud offers it again.
TEST(EngineProcess, JobWhoseEntryCannotBeReadIsNotPrinted) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.store->FailNext("read_journal", Error("read journal 51.bin: input/output error"));
  auto done = Peer::process(*a.engine, a.ctx(), Job(51));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Message(), "read journal 51.bin: input/output error");
  EXPECT_TRUE(a.cloud->JobCalls(51).empty());
  EXPECT_EQ(a.factory->WriteCount(1), 0);

  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(51)));
  EXPECT_EQ(PrintsOf(*a.factory, 1, 51), 1);
}

// A journal that cannot be written for lack of space (or of file handles) is the operator's
// to fix: the snapshot says so for as long as it lasts, claims back off instead of fetching
// jobs only to hand them back, and the first write that succeeds ends it.
TEST(EngineDiskFull, ToldWhileItLastsAndClaimsBackOff) {
  struct Case {
    Error failure;
    std::string sentence;
  };
  for (const auto& c : {Case{kNoSpace, "The disk is full: print jobs cannot be recorded."},
                        Case{kNoFiles, "The service has run out of open files: print jobs cannot be recorded."}}) {
    SCOPED_TRACE(c.sentence);
    FakeClock clock;
    Agent a(clock);
    a.Ready({Printer(1)});
    a.store->FailAlways("put_journal", c.failure);
    auto claimSent = [&] {
      const int before = a.cloud->Count("claim");
      Peer::claim(*a.engine, a.ctx());
      return a.cloud->Count("claim") > before;
    };

    // The job cannot be recorded, so nothing prints and the cloud gets it back.
    EXPECT_FALSE(Peer::process(*a.engine, a.ctx(), Job(21)));
    EXPECT_EQ(a.factory->WriteCount(1), 0);
    ASSERT_EQ(a.cloud->Calls("fail").size(), 1u);
    EXPECT_TRUE(a.cloud->Calls("fail")[0].retry);
    EXPECT_EQ(a.engine->Snapshot().lastError, c.sentence);
    // Claims pause 1, then 2 seconds after each such failure.
    EXPECT_FALSE(claimSent());
    clock.Advance(1s);
    EXPECT_TRUE(claimSent());
    EXPECT_FALSE(Peer::process(*a.engine, a.ctx(), Job(22)));
    clock.Advance(1s);
    EXPECT_FALSE(claimSent());
    clock.Advance(1s);
    EXPECT_TRUE(claimSent());
    // A heartbeat's all-clear does not hide it; the log tells it once, with the cause.
    Peer::heartbeat(*a.engine, a.ctx());
    EXPECT_EQ(a.engine->Snapshot().lastError, c.sentence);
    const auto logged = a.logger->Find(LogLevel::kError, "write durable print journal");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].attrs.at("diagnostic"), c.sentence);
    EXPECT_EQ(logged[0].attrs.at("error"), c.failure.Message());

    // Space again: the next job prints, the sentence goes and claims run at every tick.
    a.store->Succeed("put_journal");
    ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(23)));
    EXPECT_EQ(a.engine->Snapshot().lastError, "");
    EXPECT_TRUE(claimSent());
    EXPECT_TRUE(claimSent());
  }
}

// A job on paper is reported printed even when "printed_pending_ack" cannot be written; if
// the cloud refuses, its entry stays "printing" and the job is uncertain, never printed again.
TEST(EngineDiskFull, PrintedJobIsReportedCompleteWithoutItsLastJournalWrite) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1)});
  a.store->FailJournalWrite("printed_pending_ack", kNoSpace);
  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(31)));
  EXPECT_EQ(a.factory->WriteCount(1), 1);
  ASSERT_EQ(a.cloud->Calls("complete").size(), 1u);
  EXPECT_EQ(a.Journaled(), 0);
  EXPECT_EQ(a.engine->Snapshot().lastError, "The disk is full: print jobs cannot be recorded.");

  a.store->FailJournalWrite("printed_pending_ack", kNoSpace);
  a.cloud->FailNext("complete", Error("cloud request failed: 503 Service Unavailable"));
  EXPECT_FALSE(Peer::process(*a.engine, a.ctx(), Job(32)));
  EXPECT_EQ(a.store->Disk().Entry(32)->state, "printing");
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  EXPECT_EQ(a.engine->Snapshot().uncertainJobs, 1);
}

}  // namespace
}  // namespace calverin::testing
