// Journal recovery at start, the acknowledgement retry, and crash safety: an agent stopped
// at any step of a job leaves a journal from which the next start settles the job without
// ever printing it twice.
#include <gtest/gtest.h>

#include "engine/harness.h"

namespace calverin::testing {
namespace {

// Shared by several tests. Where a log record is checked, the expected text is taken from
// kRefused.Message(), so the injected failure and the expected attribute cannot drift apart.
const Error kRefused("cloud request failed: 503 Service Unavailable");

// The reports recovery sent: the failure and completion calls, in order.
std::vector<FakeCloud::Call> Reports(const FakeCloud& cloud) {
  auto calls = cloud.Calls();
  std::erase_if(calls, [](const auto& c) { return c.method != "fail" && c.method != "complete"; });
  return calls;
}

// Recovery's error, as the start logged it; empty when it logged none.
std::string RecoveryError(const FakeLogger& logger) {
  const auto logged = logger.Find(LogLevel::kError, "recover durable print journal");
  if (logged.empty()) return {};
  EXPECT_EQ(logged.size(), 1u);
  return logged[0].attrs.at("error");
}

// A start before the first heartbeat: recovery, which comes before the workers and timers.
void StartAndStop(Agent& a) {
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(a.Stop());
}

TEST(EngineRecovery, SettlesEachEntryByItsStateInJournalOrder) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  const Time t = clock.Now();
  a.store->Disk().Put(Entry(3, "printed_pending_ack", t + 3s));
  a.store->Disk().Put(Entry(1, "claimed", t + 1s));
  a.store->Disk().Put(Entry(4, "scanning", t + 4s));
  a.store->Disk().Put(Entry(2, "printing", t + 2s));

  StartAndStop(a);
  EXPECT_EQ(RecoveryError(*a.logger), "1 print journals could not be reconciled");

  const auto calls = Reports(*a.cloud);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].method, "fail");
  EXPECT_EQ(calls[0].jobID, 1u);
  EXPECT_TRUE(calls[0].retry);
  EXPECT_EQ(calls[0].text, "Print Agent restarted before physical printing");
  EXPECT_EQ(calls[1].method, "fail");
  EXPECT_EQ(calls[1].jobID, 2u);
  EXPECT_FALSE(calls[1].retry);
  EXPECT_EQ(calls[1].text, "Print Agent restarted after physical printing began; result is uncertain");
  EXPECT_EQ(calls[2].method, "complete");
  EXPECT_EQ(calls[2].jobID, 3u);
  for (const auto& c : calls) EXPECT_EQ(c.credentials, TestCredentials());
  // All of it before the configuration.
  EXPECT_EQ(a.cloud->Calls().at(3).method, "config");

  const auto left = a.store->Disk().Journal();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].job.id, 4u);
  EXPECT_EQ(left[0].state, "scanning");
}

// An entry the store could not read and set aside: its job may be on paper. It is never
// reported or printed by guesswork, it counts as uncertain (so unpairing waits for the
// operator), and every other entry is settled as usual.
TEST(EngineRecovery, UnreadableEntryIsUncertainAndTheRestIsSettled) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  const std::string why = "read journal 9.bin: fake unprotect: not sealed here";
  model::JournalEntry unreadable;
  unreadable.state = "unreadable";
  unreadable.readError = why;
  unreadable.job.id = 9;
  a.store->Disk().Put(unreadable);
  a.store->Disk().Put(Entry(1, "claimed", clock.Now() + 1s));
  a.store->Disk().Put(Entry(3, "printed_pending_ack", clock.Now() + 2s));

  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  EXPECT_EQ(RecoveryError(*a.logger), "1 print journals could not be reconciled");
  EXPECT_TRUE(a.cloud->JobCalls(9).empty());
  EXPECT_EQ(a.cloud->JobCalls(1).size(), 1u);
  EXPECT_EQ(a.cloud->JobCalls(3).size(), 1u);
  EXPECT_EQ(a.Journaled(), 1);

  // The acknowledgement retry settles a printed job beside it; the cloud hands job 9 out
  // again, and it is not printed.
  a.store->Disk().Put(Entry(4, "printed_pending_ack", clock.Now() + 3s));
  a.cloud->QueueClaim(ClaimOf({Job(9)}));
  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(WaitUntil([&] {
    return a.cloud->JobCalls(4).size() == 1 && !a.logger->Find(LogLevel::kError, "process print job").empty();
  }));
  ASSERT_TRUE(a.Stop());
  EXPECT_TRUE(a.cloud->JobCalls(9).empty());
  EXPECT_EQ(a.factory->WriteCount(1), 0);
  EXPECT_EQ(a.logger->Find(LogLevel::kError, "process print job")[0].attrs.at("error"),
            "print job already reached the printer (journal state \"unreadable\")");
  // The reason is logged once, by the listing that set the entry aside.
  const auto logged = a.logger->Find(LogLevel::kError, "set aside unreadable print journal");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].attrs, (std::map<std::string, std::string>{{"job_id", "9"}, {"error", why}}));
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 1);
  EXPECT_EQ(a.engine->Snapshot().uncertainJobs, 1);

  auto unpaired = a.engine->Unpair(a.ctx());
  ASSERT_FALSE(unpaired);
  EXPECT_EQ(unpaired.error().Message(), "printing or unresolved print tasks must finish before unpairing");
}

// Refused reports keep their entries (a failed deletion after an accepted one too); the
// next start settles them.
TEST(EngineRecovery, RefusedReportsKeepTheirEntriesUntilTheNextStart) {
  FakeClock clock;
  auto disk = std::make_shared<FakeDisk>();
  {
    Agent a(clock, disk);
    a.Paired();
    a.store->Disk().Put(Entry(1, "claimed", clock.Now()));
    a.store->Disk().Put(Entry(2, "printing", clock.Now() + 1s));
    a.store->Disk().Put(Entry(3, "printed_pending_ack", clock.Now() + 2s));
    a.cloud->FailAlways("fail", kRefused);
    a.store->FailAlways("delete_journal", Error("remove journal: busy"));  // ignored
    StartAndStop(a);
    EXPECT_EQ(RecoveryError(*a.logger), "2 print journals could not be reconciled");
    EXPECT_EQ(Reports(*a.cloud).size(), 3u);
    EXPECT_EQ(a.Journaled(), 3);
  }
  Agent b(clock, disk);
  b.Paired();
  StartAndStop(b);
  EXPECT_EQ(RecoveryError(*b.logger), "");
  EXPECT_EQ(Reports(*b.cloud).size(), 3u);
  EXPECT_EQ(b.Journaled(), 0);
}

TEST(EngineRecovery, UnlistableJournalFailsRecoveryAsAWhole) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(1, "claimed", clock.Now()));
  a.store->FailAlways("list_journal", Error("read journal 1.bin: authentication failed"));
  StartAndStop(a);
  EXPECT_EQ(RecoveryError(*a.logger), "read journal 1.bin: authentication failed");
  EXPECT_TRUE(Reports(*a.cloud).empty());
  EXPECT_EQ(a.Journaled(), 1);
}

// Entries while no credentials are stored: recovery fails, which the operator sees, and
// nothing is sent, neither then nor by the acknowledgement retry.
TEST(EngineRecovery, EntriesWithoutCredentialsStayAndNothingIsSent) {
  FakeClock clock;
  Agent a(clock);
  a.store->Disk().Put(Entry(1, "printing", clock.Now()));
  a.store->Disk().Put(Entry(2, "printed_pending_ack", clock.Now()));
  a.manager->Configure({Printer(1)}, {});
  a.Start();
  // The first probe follows recovery and the timers' start.
  ASSERT_TRUE(WaitUntil([&] { return a.factory->ProbeCount(1) >= 1; }));
  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(a.Stop());
  const auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.lastError, "Some interrupted print jobs require attention.");
  EXPECT_EQ(snap.uncertainJobs, 1);
  EXPECT_EQ(RecoveryError(*a.logger), "durable jobs exist without agent credentials");
  EXPECT_TRUE(a.cloud->Calls().empty());
  EXPECT_EQ(a.Journaled(), 2);
}

// Printed jobs that recovery could not acknowledge are retried every 5 seconds, except one
// that a worker holds: that one is the worker's to acknowledge.
TEST(EngineAckRetry, CompletesPrintedJobsThatNoWorkerHolds) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(2, "printed_pending_ack", clock.Now()));
  a.store->Disk().Put(Entry(4, "printing", clock.Now()));
  a.cloud->FailNext("complete", kRefused);  // recovery's, for job 2
  a.cloud->FailNext("fail", kRefused);      // recovery's, for job 4
  a.cloud->QueueClaim(ClaimOf({Job(1)}));
  // Job 1's worker stops right after its "printed_pending_ack" reached the disk.
  a.store->HoldJournal("printed_pending_ack", FakeStore::Hold::kAfter);
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(a.Tick(2s));
  ASSERT_TRUE(a.store->WaitHeld());

  ASSERT_TRUE(a.Tick(3s));  // the retry's tick at 5 s
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("history") >= 2; }));
  auto completes = a.cloud->Calls("complete");
  ASSERT_EQ(completes.size(), 2u);
  EXPECT_EQ(completes[1].jobID, 2u);
  EXPECT_FALSE(a.store->Disk().Entry(2).has_value());
  EXPECT_EQ(a.store->Disk().Entry(1)->state, "printed_pending_ack");
  auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.pendingJobs, 2);    // jobs 1 and 4
  EXPECT_EQ(snap.uncertainJobs, 1);  // job 4: "printing", and nobody holds it

  a.store->Release();
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("complete") == 3; }));
  ASSERT_TRUE(a.Stop());
  EXPECT_EQ(a.cloud->JobCalls(1).back().method, "complete");
  EXPECT_EQ(PrintsOf(*a.factory, 1, 1), 1);
}

TEST(EngineAckRetry, FailuresAreLoggedAndEntriesKept) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(5, "printed_pending_ack", clock.Now()));
  a.store->Disk().Put(Entry(6, "printed_pending_ack", clock.Now()));
  // Recovery's two, then the retry's first.
  a.cloud->FailNext("complete", kRefused, 3);
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  a.store->FailNext("delete_journal", Error("remove journal 6.bin: access denied"));
  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(WaitUntil([&] { return !a.logger->Find(LogLevel::kError, "delete acknowledged print journal").empty(); }));
  ASSERT_TRUE(a.Stop());

  const auto warn = a.logger->Find(LogLevel::kWarn, "retry printed job acknowledgement");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].attrs, (std::map<std::string, std::string>{{"job_id", "5"}, {"error", kRefused.Message()}}));
  const auto err = a.logger->Find(LogLevel::kError, "delete acknowledged print journal");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_EQ(err[0].attrs,
            (std::map<std::string, std::string>{{"job_id", "6"}, {"error", "remove journal 6.bin: access denied"}}));
  EXPECT_EQ(a.Journaled(), 2);
}

TEST(EngineAckRetry, UnlistableJournalSendsNothing) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(5, "printed_pending_ack", clock.Now()));
  a.cloud->FailNext("complete", kRefused);  // recovery's
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  a.store->FailAlways("list_journal", Error("read journal: io error"));
  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(WaitUntil([&] { return !a.logger->Find(LogLevel::kError, "load pending print acknowledgements").empty(); }));
  ASSERT_TRUE(a.Stop());
  EXPECT_EQ(a.cloud->Count("complete"), 1);
  const auto records = a.logger->Find(LogLevel::kError, "load pending print acknowledgements");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].attrs.at("error"), "read journal: io error");
}

// A refused acknowledgement after printing is retried on every 5-second tick until the
// cloud takes it, and the job is never printed again.
TEST(EngineAckRetry, RefusedCompleteIsRetriedEveryFiveSecondsWithoutReprinting) {
  FakeClock clock;
  const Time start = clock.Now();
  Agent a(clock);
  a.Paired();
  // Job 72 follows 71 on the same printer, so its worker takes it once 71's worker has let
  // go of it (the retry leaves alone a job that a worker still holds). It does not render,
  // and goes back to the cloud.
  model::PrintJob unprintable = Job(72);
  unprintable.payloadJSON = "not a print document";
  a.encoder->FailPayloadsContaining(unprintable.payloadJSON, Error("decode print payload: syntax error at byte 1"));
  a.cloud->QueueClaim(ClaimOf({Job(71), unprintable}));
  a.cloud->FailAlways("complete", kRefused);
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("fail") == 1; }));
  EXPECT_EQ(a.store->Disk().Entry(71)->state, "printed_pending_ack");

  for (int retry = 1; retry <= 3; ++retry) {
    clock.Advance(retry == 1 ? 3s : 5s);  // ticks at 5, 10, 15 s
    ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("complete") == 1 + retry; })) << retry;
    ASSERT_TRUE(WaitUntil([&] {
      return a.logger->Find(LogLevel::kWarn, "retry printed job acknowledgement").size() == size_t(retry);
    }));
  }
  a.cloud->Succeed("complete");
  clock.Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return a.Journaled() == 0; }));
  ASSERT_TRUE(a.Stop());
  EXPECT_EQ(PrintsOf(*a.factory, 1, 71), 1);
  std::vector<std::chrono::nanoseconds> at;
  for (const auto& c : a.cloud->Calls("complete")) at.push_back(c.at - start);
  EXPECT_EQ(at, (std::vector<std::chrono::nanoseconds>{2s, 5s, 10s, 15s, 20s}));
}

// --- Crash safety ----------------------------------------------------------------------

// Where the first agent dies, what its journal then holds, and what the next start does.
struct CrashPoint {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::function<void(Agent&)> arm;       // make the job stop at the point
  std::function<bool(Agent&)> reached;   // the job is stopped there
  std::optional<std::string> journal;    // the state the restart finds
  std::optional<std::string> report;     // "retry", "no_retry", "complete" or none
  int prints;                            // times the job reached the printer
};

// A hold before a write leaves the previous state on disk, and a hold after it leaves the new one:
// around "claimed" the restart finds no entry or a "claimed" one. The arguments are captured by
// value because the returned function runs long after this call has ended.
std::function<void(Agent&)> HoldStore(std::string point, FakeStore::Hold when) {
  return [point, when](Agent& a) { a.store->HoldJournal(point, when); };
}
bool StoreHeld(Agent& a) { return a.store->WaitHeld(); }

class EngineCrash : public ::testing::TestWithParam<CrashPoint> {};

TEST_P(EngineCrash, RestartSettlesTheJobWithoutPrintingTwice) {
  const CrashPoint& p = GetParam();
  constexpr uint64_t kJob = 101;
  FakeClock clock;
  auto disk = std::make_shared<FakeDisk>();

  Agent first(clock, disk);
  first.Paired();
  first.cloud->QueueClaim(ClaimOf({Job(kJob)}));
  // The hold has to be in place before Start, or the job could run past the point.
  p.arm(first);
  first.Start();
  ASSERT_TRUE(first.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(p.reached(first));
  // The process dies here: its store and cloud are cut off.
  first.store->Crash();
  // Both are cut off before the second agent starts, since the two agents share one disk and a
  // late write by the first would spoil what the second finds.
  first.cloud->Crash();

  const auto found = disk->Entry(kJob);
  EXPECT_EQ(found ? std::optional<std::string>(found->state) : std::nullopt, p.journal);

  Agent second(clock, disk);
  second.Paired();
  second.Start();
  ASSERT_TRUE(second.WaitStarted());
  const auto calls = second.cloud->JobCalls(kJob);
  // No report is expected when the restart finds no entry: either the job was never recorded, or
  // it was completed and its entry deleted.
  if (!p.report) {
    EXPECT_TRUE(calls.empty());
  } else {
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].ok());
    if (*p.report == "complete") {
      EXPECT_EQ(calls[0].method, "complete");
    } else {
      EXPECT_EQ(calls[0].method, "fail");
      EXPECT_EQ(calls[0].retry, *p.report == "retry");
      EXPECT_EQ(calls[0].text, *p.report == "retry"
                                   ? "Print Agent restarted before physical printing"
                                   : "Print Agent restarted after physical printing began; result is uncertain");
    }
  }
  EXPECT_FALSE(disk->Entry(kJob).has_value());
  EXPECT_TRUE(second.engine->Snapshot().lastError.empty());
  ASSERT_TRUE(second.Stop());

  // Let the frozen agent go; nothing it does now reaches the disk or the printer.
  first.run.cancel();
  // Which gate holds the job depends on the row, so all of them are opened.
  first.store->Release();
  first.cloud->ReleaseAll();
  first.encoder->Release();
  first.factory->Release(1);
  ASSERT_TRUE(first.Stop());
  EXPECT_FALSE(disk->Entry(kJob).has_value());
  // Each agent has its own printer factory, so the prints of both are added up. The next check
  // pins down that the second agent wrote nothing at all.
  EXPECT_EQ(PrintsOf(*first.factory, 1, kJob) + PrintsOf(*second.factory, 1, kJob), p.prints);
  EXPECT_EQ(second.factory->WriteCount(1), 0);
}

using H = FakeStore::Hold;

// The rows follow one job from its first journal write to the deletion of its entry. The
// "printing" state is written before any byte is sent, so after_printing_write gives "no_retry"
// with 0 prints: in doubt a job is left unprinted rather than printed twice. From while_printing
// on the printer has been reached once, and once "printed_pending_ack" is on disk the restart
// reports "complete", even if the cloud had already accepted it, as in after_completion.
INSTANTIATE_TEST_SUITE_P(
    Points, EngineCrash,
    ::testing::Values(
        CrashPoint{"before_claimed_write", HoldStore("claimed", H::kBefore), StoreHeld, std::nullopt,
                   std::nullopt, 0},
        CrashPoint{"after_claimed_write", HoldStore("claimed", H::kAfter), StoreHeld, "claimed", "retry", 0},
        CrashPoint{"while_rendering", [](Agent& a) { a.encoder->Block(); },
                   [](Agent& a) { return a.encoder->WaitHeld(1); }, "claimed", "retry", 0},
        CrashPoint{"after_renewal", [](Agent& a) { a.cloud->Block("renew", FakeCloud::Hold::kAfter); },
                   [](Agent& a) { return a.cloud->WaitHeld("renew", 1); }, "claimed", "retry", 0},
        CrashPoint{"before_printing_write", HoldStore("printing", H::kBefore), StoreHeld, "claimed", "retry", 0},
        CrashPoint{"after_printing_write", HoldStore("printing", H::kAfter), StoreHeld, "printing", "no_retry", 0},
        CrashPoint{"while_printing", [](Agent& a) { a.factory->BlockWrites(1); },
                   [](Agent& a) { return a.factory->WaitHeld(1, 1); }, "printing", "no_retry", 1},
        CrashPoint{"before_printed_write", HoldStore("printed_pending_ack", H::kBefore), StoreHeld, "printing",
                   "no_retry", 1},
        CrashPoint{"after_printed_write", HoldStore("printed_pending_ack", H::kAfter), StoreHeld,
                   "printed_pending_ack", "complete", 1},
        CrashPoint{"after_completion", [](Agent& a) { a.cloud->Block("complete", FakeCloud::Hold::kAfter); },
                   [](Agent& a) { return a.cloud->WaitHeld("complete", 1); }, "printed_pending_ack", "complete", 1},
        CrashPoint{"before_delete", HoldStore("delete", H::kBefore), StoreHeld, "printed_pending_ack", "complete",
                   1},
        CrashPoint{"after_delete", HoldStore("delete", H::kAfter), StoreHeld, std::nullopt, std::nullopt, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calverin::testing
