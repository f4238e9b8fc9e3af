// The engine's state and snapshot: creation, job counts, history and publishing.
#include <gtest/gtest.h>

#include "calverin/build_settings.h"
#include "engine/harness.h"

namespace calverin::testing {
namespace {

const Error kRefusedByCloud("cloud request failed: 500 Internal Server Error");

model::PrintJob HistoryJob(uint64_t id, std::string status) {
  model::PrintJob job = Job(id);
  job.status = std::move(status);
  return job;
}

model::JobHistoryResult HistoryOf(std::vector<std::string> statuses) {
  model::JobHistoryResult h;
  uint64_t id = 500;
  for (auto& s : statuses) h.items.push_back(HistoryJob(id++, std::move(s)));
  h.total = static_cast<int64_t>(h.items.size());
  return h;
}

TEST(EngineCore, NewEngineIsUnpairedAndOnline) {
  FakeClock clock;
  Agent a(clock);
  const auto snap = a.engine->Snapshot();
  EXPECT_FALSE(snap.paired);
  EXPECT_FALSE(snap.cloudOnline);
  EXPECT_TRUE(snap.serviceOnline);
  EXPECT_EQ(snap.version, build::kVersion);
  EXPECT_EQ(snap.version, "0.1.0.5");
  EXPECT_EQ(snap.updatedAt, clock.Now());
  EXPECT_TRUE(snap.printers.empty());
  EXPECT_TRUE(snap.lastError.empty());
  EXPECT_TRUE(a.cloud->Calls().empty());
}

TEST(EngineCore, JobCountsTakeTheLargerOfLocalAndServerCounts) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  // Two journal entries: job 1 "printing" with no worker holding it, job 2 held by a worker.
  a.store->Disk().Put(Entry(1, "printing", clock.Now()));
  a.store->Disk().Put(Entry(2, "claimed", clock.Now()));
  Peer::setActive(*a.engine, {2});
  for (uint64_t id : {3, 4, 5}) ASSERT_TRUE(Peer::enqueue(*a.engine, Job(id)));
  a.cloud->SetHistory(HistoryOf({"queued", "uncertain", "uncertain", "printed"}));

  Peer::refreshHistory(*a.engine, a.ctx());

  const auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.pendingJobs, 4);    // max(journal 2, active 1 + queued 3, server 1)
  EXPECT_EQ(snap.uncertainJobs, 2);  // max(local 1, server 2)
  ASSERT_EQ(snap.recentJobs.size(), 4u);
  EXPECT_EQ(snap.recentJobs[0].id, 500u);
  EXPECT_EQ(snap.recentJobs[3].status, "printed");
  EXPECT_EQ(a.cloud->Calls("history").back().limit, 20);
}

TEST(EngineCore, PrintingEntryHeldByAWorkerIsNotUncertain) {
  FakeClock clock;
  Agent a(clock);
  a.store->Disk().Put(Entry(1, "printing", clock.Now()));
  Peer::setActive(*a.engine, {1});
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  EXPECT_EQ(a.engine->Snapshot().uncertainJobs, 0);
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 1);

  Peer::setActive(*a.engine, {});
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  EXPECT_EQ(a.engine->Snapshot().uncertainJobs, 1);
}

TEST(EngineCore, HistoryOfFinishedJobsLeavesTheLocalCountsInCharge) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.store->Disk().Put(Entry(9, "claimed", clock.Now()));
  a.cloud->SetHistory(HistoryOf({"uncertain", "queued", "queued"}));
  Peer::refreshHistory(*a.engine, a.ctx());
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 2);

  a.cloud->SetHistory(HistoryOf({"printed", "failed", "mystery"}));
  Peer::refreshHistory(*a.engine, a.ctx());
  const auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_EQ(snap.uncertainJobs, 0);
}

TEST(EngineCore, HistoryDropsPayloadsAndAFailedHistoryChangesNothing) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  model::JobHistoryResult h;
  h.items = {Job(41)};
  h.items[0].status = "queued";
  a.cloud->SetHistory(h);
  Peer::refreshHistory(*a.engine, a.ctx());
  auto snap = a.engine->Snapshot();
  ASSERT_EQ(snap.recentJobs.size(), 1u);
  EXPECT_TRUE(snap.recentJobs[0].payloadJSON.empty());
  EXPECT_EQ(snap.pendingJobs, 1);

  a.cloud->FailAlways("history", Error("cloud request failed: 503 Service Unavailable"));
  Peer::refreshHistory(*a.engine, a.ctx());
  snap = a.engine->Snapshot();
  EXPECT_EQ(snap.recentJobs.size(), 1u);
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_TRUE(snap.lastError.empty());
}

TEST(EngineCore, HistoryBeforePairingMakesNoCall) {
  FakeClock clock;
  Agent a(clock);
  Peer::refreshHistory(*a.engine, a.ctx());
  EXPECT_EQ(a.cloud->Calls().size(), 0u);
  EXPECT_TRUE(a.engine->Snapshot().recentJobs.empty());
}

// The journal is listed when its content is not known: at start, and until a listing
// succeeds. A failed listing shows the problem and keeps the counts; the next recount
// lists again.
TEST(EngineCore, UnreadableJournalShowsAndKeepsTheCountsUntilItCanBeRead) {
  FakeClock clock;
  Agent a(clock);
  a.store->Disk().Put(Entry(1, "printing", clock.Now()));
  a.store->FailAlways("list_journal", Error("read journal 1.bin: bad record"));
  clock.Advance(1s);

  auto counted = Peer::refreshJobCounts(*a.engine);
  ASSERT_FALSE(counted);
  EXPECT_EQ(counted.error().Message(), "read journal 1.bin: bad record");
  auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.lastError, "Unable to read the durable print task journal.");
  EXPECT_EQ(snap.pendingJobs, 0);
  EXPECT_EQ(snap.uncertainJobs, 0);
  EXPECT_EQ(snap.updatedAt, clock.Now());
  EXPECT_TRUE(snap.serviceOnline);

  a.store->Succeed("list_journal");
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  snap = a.engine->Snapshot();
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_EQ(snap.uncertainJobs, 1);
  EXPECT_EQ(a.store->Count("list_journal"), 2);
}

// Once read, the counts follow the engine's own journal changes without listing the
// journal again; a change whose outcome is unknown (a failed write) has it read again.
TEST(EngineCore, JobCountsFollowTheJournalWithoutListingIt) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  ASSERT_EQ(a.store->Count("list_journal"), 1);
  // Pending and uncertain.
  using Counts = std::pair<int64_t, int64_t>;
  const auto counts = [&] {
    const auto snap = a.engine->Snapshot();
    return Counts(snap.pendingJobs, snap.uncertainJobs);
  };

  // Printed, but the acknowledgement is refused: "printed_pending_ack" stays.
  a.cloud->FailNext("complete", kRefusedByCloud);
  ASSERT_FALSE(Peer::process(*a.engine, a.ctx(), Job(11)));
  EXPECT_EQ(counts(), Counts(1, 0));
  // The printer fails mid-job and the report is refused: "printing" stays, uncertain.
  a.factory->SetWriteResult(1, Err("printer offline"));
  a.cloud->FailNext("fail", kRefusedByCloud);
  ASSERT_FALSE(Peer::process(*a.engine, a.ctx(), Job(12)));
  EXPECT_EQ(counts(), Counts(2, 1));
  // The failed write took the printer out of service until a probe finds it healthy.
  a.factory->SetWriteResult(1, OkStatus());
  Peer::probePrinters(*a.engine, a.ctx());
  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(13)));
  EXPECT_EQ(counts(), Counts(2, 1));
  EXPECT_EQ(a.store->Count("list_journal"), 1);

  // A write that fails may have reached the disk: the journal is read again. (The job is on
  // paper all the same, so the cloud hears it and the entry goes.)
  a.store->FailJournalWrite("printed_pending_ack", Error("write journal: io error"));
  ASSERT_TRUE(Peer::process(*a.engine, a.ctx(), Job(14)));
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  EXPECT_EQ(a.store->Count("list_journal"), 2);
  EXPECT_EQ(counts(), Counts(2, 1));
}

// Recounts that run at the same time: a listing that started before the one already taken
// never replaces it, and an entry the engine changed while a listing ran keeps its change.
TEST(EngineCore, AnOlderListingNeverReplacesANewerOne) {
  FakeClock clock;
  Agent a(clock);
  a.Ready();
  a.store->Disk().Put(Entry(5, "printed_pending_ack", clock.Now()));
  a.store->HoldJournal("list", FakeStore::Hold::kAfter);
  std::jthread older([&] { (void)Peer::refreshJobCounts(*a.engine); });
  ASSERT_TRUE(a.store->WaitHeld());

  // Meanwhile job 5 is settled and the journal is read again.
  Peer::retryPrintedAcknowledgements(*a.engine, a.ctx());
  ASSERT_FALSE(a.store->Disk().Entry(5).has_value());
  ASSERT_TRUE(Peer::refreshJobCounts(*a.engine));
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 0);

  a.store->Release();
  older.join();
  EXPECT_EQ(a.engine->Snapshot().pendingJobs, 0) << "the older listing still held job 5";
}

}  // namespace
}  // namespace calverin::testing
