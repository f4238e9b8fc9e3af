// Print lanes on their own, and the engine's fairness across printers: a printer that stops
// taking data, fails its writes or runs out of paper holds only its own jobs.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "engine/harness.h"
#include "engine/print_lanes.h"

namespace calverin::testing {
namespace {

using engine::PrintLanes;

model::PrintJob JobFor(uint64_t id, uint64_t printerID) { return Job(id, printerID); }

// Work that holds the jobs of chosen printers until released, and records what ran.
struct HeldWork {
  std::mutex mu;
  std::condition_variable cv;
  std::set<uint64_t> heldPrinters;
  std::map<uint64_t, std::vector<uint64_t>> ran;  // printer -> job ids, in the order they began
  std::map<uint64_t, int> running;                // printer -> jobs running now
  std::map<uint64_t, int> mostRunning;
  int done = 0;

  void operator()(const model::PrintJob& job) {
    std::unique_lock lock(mu);
    ran[job.printerID].push_back(job.id);
    mostRunning[job.printerID] = std::max(mostRunning[job.printerID], ++running[job.printerID]);
    cv.notify_all();
    cv.wait(lock, [&] { return !heldPrinters.contains(job.printerID); });
    --running[job.printerID];
    ++done;
    cv.notify_all();
  }
  void Release(uint64_t printerID) {
    std::lock_guard lock(mu);
    heldPrinters.erase(printerID);
    cv.notify_all();
  }
  bool WaitDone(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return done >= n; });
  }
  bool WaitRunning(uint64_t printerID) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return running[printerID] > 0; });
  }
};

TEST(PrintLanes, EachPrinterInOrderOneAtATimeWhileOthersGoOn) {
  HeldWork work;
  work.heldPrinters = {1};
  PrintLanes lanes(40, 4, 8);
  for (uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(lanes.TryPush(JobFor(id, 1)));
  for (uint64_t id = 6; id <= 8; ++id) ASSERT_TRUE(lanes.TryPush(JobFor(id, 2)));
  lanes.Start([&](const model::PrintJob& job) { work(job); });

  // Printer 2's jobs all run while printer 1's first one is held; the rest of printer 1's
  // wait in its lane, not on a worker.
  ASSERT_TRUE(work.WaitDone(3));
  ASSERT_TRUE(work.WaitRunning(1));
  {
    std::lock_guard lock(work.mu);
    EXPECT_EQ(work.ran[2], (std::vector<uint64_t>{6, 7, 8}));
    EXPECT_EQ(work.ran[1], (std::vector<uint64_t>{1}));
  }
  EXPECT_EQ(lanes.Size(), 4u);
  work.Release(1);
  ASSERT_TRUE(work.WaitDone(8));
  lanes.Close();
  lanes.Wait();
  EXPECT_EQ(work.ran[1], (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(work.mostRunning[1], 1);
  EXPECT_EQ(work.mostRunning[2], 1);
}

TEST(PrintLanes, PoolGrowsWhenEveryWorkerHoldsALane) {
  HeldWork work;
  work.heldPrinters = {1, 2, 3, 4, 5};
  PrintLanes lanes(40, 4, 16);
  lanes.Start([&](const model::PrintJob& job) { work(job); });
  for (uint64_t printer = 1; printer <= 5; ++printer) {
    ASSERT_TRUE(lanes.TryPush(JobFor(printer, printer)));
    ASSERT_TRUE(work.WaitRunning(printer));
  }
  // Five printers hold five workers; the sixth printer still gets one.
  ASSERT_TRUE(lanes.TryPush(JobFor(6, 6)));
  ASSERT_TRUE(work.WaitDone(1));
  EXPECT_EQ(lanes.Workers(), 6);
  for (uint64_t printer = 1; printer <= 5; ++printer) work.Release(printer);
  ASSERT_TRUE(work.WaitDone(6));

  // A printer's own backlog never grows the pool: its lane takes one worker.
  for (uint64_t id = 10; id < 30; ++id) ASSERT_TRUE(lanes.TryPush(JobFor(id, 7)));
  ASSERT_TRUE(work.WaitDone(26));
  EXPECT_EQ(lanes.Workers(), 6);
  lanes.Close();
  lanes.Wait();
}

TEST(PrintLanes, DuplicatesRoomAndClosing) {
  HeldWork work;
  work.heldPrinters = {1};
  PrintLanes lanes(3, 1, 1);
  auto pushed = lanes.Push(Context::Background(), JobFor(1, 1));
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, PrintLanes::Pushed::kQueued);
  lanes.Start([&](const model::PrintJob& job) { work(job); });
  ASSERT_TRUE(work.WaitRunning(1));
  // The job in progress and the ones waiting are not queued twice.
  EXPECT_EQ(*lanes.Push(Context::Background(), JobFor(1, 1)), PrintLanes::Pushed::kDuplicate);
  EXPECT_EQ(*lanes.Push(Context::Background(), JobFor(2, 1)), PrintLanes::Pushed::kQueued);
  EXPECT_EQ(*lanes.Push(Context::Background(), JobFor(2, 1)), PrintLanes::Pushed::kDuplicate);
  EXPECT_EQ(lanes.Room(1), 2u);
  EXPECT_EQ(lanes.Room(9), 3u);
  ASSERT_TRUE(lanes.TryPush(JobFor(3, 1)));
  ASSERT_TRUE(lanes.TryPush(JobFor(4, 1)));
  EXPECT_EQ(lanes.Room(1), 0u);
  EXPECT_FALSE(lanes.TryPush(JobFor(5, 1)));

  // A full lane holds the pusher until the context ends; other lanes take jobs meanwhile.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread waiting([&, ctx = ctx] {
    auto result = lanes.Push(ctx, JobFor(5, 1));
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_TRUE(IsCancelled(result.error()));
    }
  });
  ASSERT_TRUE(lanes.TryPush(JobFor(6, 2)));
  cancel();
  waiting.join();

  // Closed: nothing new goes in, and everything queued still runs.
  lanes.Close();
  auto late = lanes.Push(Context::Background(), JobFor(7, 3));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "queue closed");
  work.Release(1);
  lanes.Wait();
  EXPECT_EQ(work.done, 5);
  EXPECT_EQ(lanes.Size(), 0u);
}

// --- The engine over lanes ----------------------------------------------------------------

int Completed(const FakeCloud& cloud, uint64_t jobID) {
  int n = 0;
  for (const auto& c : cloud.JobCalls(jobID)) n += c.method == "complete" && c.ok();
  return n;
}

// A printer that takes the connection and stops reading holds its first job's write; its
// other jobs wait in its lane, no worker waits on its output lock, and the other printer's
// jobs print meanwhile.
TEST(EngineLanes, StalledPrinterHoldsOnlyItsOwnJobs) {
  FakeClock clock;
  Agent a(clock);
  a.Paired({Printer(1), Printer(2)});
  a.factory->BlockWrites(1);
  std::vector<model::PrintJob> jobs;
  for (uint64_t id = 1; id <= 16; ++id) jobs.push_back(Job(id, 1));
  for (uint64_t id = 101; id <= 103; ++id) jobs.push_back(Job(id, 2));
  a.cloud->QueueClaim(ClaimOf(jobs));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  ASSERT_TRUE(a.factory->WaitHeld(1, 1));
  ASSERT_TRUE(WaitUntil([&] {
    return Completed(*a.cloud, 101) == 1 && Completed(*a.cloud, 102) == 1 && Completed(*a.cloud, 103) == 1;
  }));
  EXPECT_EQ(a.factory->WriteCount(1), 1);
  EXPECT_EQ(a.cloud->Count("renew"), 4);  // printer 1's first job and printer 2's three
  EXPECT_TRUE(WaitUntil([&] { return a.engine->Snapshot().pendingJobs == 16; }));

  a.factory->Release(1);
  ASSERT_TRUE(WaitUntil([&] { return a.factory->WriteCount(1) == 16 && a.Journaled() == 0; }));
  std::vector<std::string> order;
  for (uint64_t id = 1; id <= 16; ++id) order.push_back(fmt::format("80mm|{}", Job(id, 1).payloadJSON));
  EXPECT_EQ(a.factory->Payloads(1), order);
  EXPECT_EQ(a.factory->MaxConcurrentWrites(1), 1);
  ASSERT_TRUE(a.Stop());
}

// A failed write takes its printer out of service: the jobs waiting for it go back to the
// cloud at once with retry (not rendered, not sent), no claim names it until a probe finds
// it healthy, and then it prints again. The same holds when the printer's own status says,
// right before the job, that it is out of paper; then that job too goes back with retry.
TEST(EngineLanes, FailingPrinterHandsItsWaitingJobsBackUntilAProbeFindsItHealthy) {
  struct Case {
    std::string name;
    Error writeError;
    bool firstRetry;  // the failing job's own report
  };
  const std::vector<Case> cases = {
      {"write not acknowledged", Error("write printer: send to 192.0.2.1:9100: 1500 bytes not acknowledged: i/o timeout"), false},
      {"out of paper before the first byte", printer::NothingSent(Error("printer is out of paper")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    Agent a(clock);
    a.Paired({Printer(1), Printer(2)});
    a.factory->BlockWrites(1);
    a.factory->QueueWriteResult(1, Err(c.writeError));
    a.cloud->QueueClaim(ClaimOf({Job(1, 1), Job(2, 1), Job(3, 1), Job(101, 2)}));
    a.Start();
    ASSERT_TRUE(a.WaitStarted());
    clock.Advance(2s);
    ASSERT_TRUE(a.factory->WaitHeld(1, 1));
    ASSERT_TRUE(WaitUntil([&] { return Completed(*a.cloud, 101) == 1; }));
    const int rendered = a.encoder->Count();
    a.factory->Release(1);
    ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("fail") == 3; }));

    const auto fails = a.cloud->Calls("fail");
    EXPECT_EQ(fails[0].jobID, 1u);
    EXPECT_EQ(fails[0].retry, c.firstRetry);
    EXPECT_EQ(fails[0].text, c.writeError.Message());
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(fails[i].jobID, i + 1);
      EXPECT_TRUE(fails[i].retry);
      EXPECT_EQ(fails[i].text, "printer is not ready: " + c.writeError.Message());
    }
    EXPECT_EQ(a.encoder->Count(), rendered);  // the jobs handed back were not rendered
    EXPECT_EQ(a.factory->WriteCount(1), 1);
    EXPECT_EQ(a.Journaled(), 0);
    const auto shown = a.engine->Snapshot().printers;
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].status, "error");
    EXPECT_EQ(shown[0].errorMessage, c.writeError.Message());

    // Claims leave the printer out until the next probe finds it healthy.
    const int claims = a.cloud->Count("claim");
    clock.Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("claim") > claims; }));
    EXPECT_EQ(a.cloud->Calls("claim").back().printerIDs, (std::vector<uint64_t>{2}));
    const int probes = a.factory->ProbeCount(1);
    clock.Advance(6s);  // the 10-second probe
    ASSERT_TRUE(WaitUntil([&] { return a.factory->ProbeCount(1) > probes && a.manager->Ready().size() == 2; }));
    a.cloud->QueueClaim(ClaimOf({Job(1, 1)}));
    clock.Advance(2s);
    ASSERT_TRUE(WaitUntil([&] { return Completed(*a.cloud, 1) == 1; }));
    EXPECT_EQ(a.cloud->Calls("claim").back().printerIDs, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(a.engine->Snapshot().printers[0].status, "online");
    ASSERT_TRUE(a.Stop());
  }
}

// Printers stuck on their writes never leave another printer without a worker, however
// many of them there are.
TEST(EngineLanes, MorePrintersStuckThanWorkersStillLeaveOneForTheHealthyPrinter) {
  FakeClock clock;
  Agent a(clock);
  std::vector<model::PrinterConfig> printers;
  std::vector<model::PrintJob> jobs;
  for (uint64_t id = 1; id <= 7; ++id) {
    printers.push_back(Printer(id));
    jobs.push_back(Job(id, id));
    if (id < 7) a.factory->BlockWrites(id);
  }
  a.Paired(printers, 10);
  a.cloud->QueueClaim(ClaimOf(jobs));
  a.Start();
  ASSERT_TRUE(a.WaitStarted());
  clock.Advance(2s);
  // Nothing lets the six stuck writes go before the end: the seventh printer printed
  // while every one of them held a worker.
  ASSERT_TRUE(WaitUntil([&] { return Completed(*a.cloud, 7) == 1; }));
  for (uint64_t id = 1; id < 7; ++id) EXPECT_TRUE(a.factory->WaitHeld(id, 1)) << id;
  for (uint64_t id = 1; id < 7; ++id) a.factory->Release(id);
  ASSERT_TRUE(WaitUntil([&] { return a.cloud->Count("complete") == 7; }));
  ASSERT_TRUE(a.Stop());
}

// A printer whose lane cannot take a whole claim is left out of the claim, so its backlog
// never keeps the other printers' jobs from being claimed.
TEST(EngineClaim, PrinterWithAFullLaneIsLeftOutOfTheClaim) {
  FakeClock clock;
  Agent a(clock);
  a.Ready({Printer(1), Printer(2)});
  // Room for one more claim of five, then for four only.
  for (uint64_t id = 1; id <= 35; ++id) ASSERT_TRUE(Peer::enqueue(*a.engine, Job(id, 1)));
  Peer::claim(*a.engine, a.ctx());
  ASSERT_TRUE(Peer::enqueue(*a.engine, Job(36, 1)));
  Peer::claim(*a.engine, a.ctx());
  const auto claims = a.cloud->Calls("claim");
  ASSERT_EQ(claims.size(), 2u);
  EXPECT_EQ(claims[0].printerIDs, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(claims[1].printerIDs, (std::vector<uint64_t>{2}));
}

}  // namespace
}  // namespace calverin::testing
