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

// The history the loop fetches at start: the recent jobs in the cloud's order, without
// their print documents, and the cloud's own counts (queued, claimed and printing jobs are
// pending, uncertain ones uncertain, any other status neither).
TEST(EngineCore, HistoryShowsTheRecentJobsAndTheCloudsCounts) {
  struct Case {
    std::vector<std::string> statuses;
    int64_t pending;
    int64_t uncertain;
  };
  const Case cases[] = {
      {{"queued", "uncertain", "uncertain", "printed"}, 1, 2},
      {{"claimed", "printing", "queued"}, 3, 0},
      {{"printed", "failed", "mystery"}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses.front());
    FakeClock clock;
    Agent a(clock);
    a.Paired();
    a.cloud->SetHistory(HistoryOf(c.statuses));
    a.Start();
    ASSERT_TRUE(a.WaitStarted());
    ASSERT_TRUE(a.Stop());

    const auto snap = a.engine->Snapshot();
    EXPECT_EQ(snap.pendingJobs, c.pending);
    EXPECT_EQ(snap.uncertainJobs, c.uncertain);
    ASSERT_EQ(snap.recentJobs.size(), c.statuses.size());
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      EXPECT_EQ(snap.recentJobs[i].id, 500 + i);
      EXPECT_EQ(snap.recentJobs[i].status, c.statuses[i]);
      EXPECT_TRUE(snap.recentJobs[i].payloadJSON.empty());
    }
    EXPECT_EQ(a.cloud->Calls("history").back().limit, 20);
  }
}

// Each history replaces the cloud's counts of the last one; a failed one changes nothing.
// A job whose recovery the cloud refused stays in the journal and counts locally.
TEST(EngineCore, EachHistoryReplacesTheLastAndAFailedOneChangesNothing) {
  FakeClock clock;
  Agent a(clock);
  a.Paired();
  a.store->Disk().Put(Entry(9, "claimed", clock.Now()));
  a.cloud->FailNext("fail", Error("cloud request failed: 503 Service Unavailable"));
  a.cloud->SetHistory(HistoryOf({"uncertain", "queued", "queued"}));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 2; }));
  EXPECT_EQ(a.engine->Snapshot().uncertainJobs, 1);

  // The acknowledgement retry every 5 seconds fetches the history again.
  a.cloud->SetHistory(HistoryOf({"printed", "failed"}));
  ASSERT_TRUE(a.Tick(5s));
  // The journal entry alone.
  ASSERT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 1; }));
  auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.recentJobs.size(), 2u);
  EXPECT_EQ(snap.uncertainJobs, 0);

  a.cloud->FailAlways("history", Error("cloud request failed: 503 Service Unavailable"));
  const std::string lastError = snap.lastError;
  ASSERT_TRUE(a.Tick(5s));
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("history") >= 3; }));
  // Before the stop, which may cut a claim short (and show that).
  snap = a.engine->Snapshot();
  EXPECT_EQ(snap.recentJobs.size(), 2u);
  EXPECT_EQ(snap.pendingJobs, 1);
  EXPECT_EQ(snap.lastError, lastError);  // silently
  ASSERT_TRUE(a.Stop());
}

// The journal is listed when its content is not known: at start, and until a listing
// succeeds. A failed listing shows the problem and keeps the counts; the next recount
// lists again. (Unpairing recounts first.)
TEST(EngineCore, UnreadableJournalShowsAndKeepsTheCountsUntilItCanBeRead) {
  FakeClock clock;
  Agent a(clock);
  a.store->Disk().Put(Entry(1, "printing", clock.Now()));
  a.store->FailAlways("list_journal", Error("read journal 1.bin: bad record"));
  clock.Advance(1s);

  auto refused = a.engine->Unpair(a.ctx());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "read journal 1.bin: bad record");
  auto snap = a.engine->Snapshot();
  EXPECT_EQ(snap.lastError, "Unable to read the durable print task journal.");
  EXPECT_EQ(snap.pendingJobs, 0);
  EXPECT_EQ(snap.uncertainJobs, 0);
  EXPECT_EQ(snap.updatedAt, clock.Now());
  EXPECT_TRUE(snap.serviceOnline);

  a.store->Succeed("list_journal");
  EXPECT_EQ(a.engine->Unpair(a.ctx()).error().Message(),
            "printing or unresolved print tasks must finish before unpairing");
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
  a.engine->DetectPrinters(a.ctx());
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

}  // namespace
}  // namespace calverin::testing
