// Shared set-up for the engine tests: an agent made of fakes around a real printer
// manager, a way into the engine's single steps, and small builders.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_encoder.h"
#include "fakes/fake_logger.h"
#include "fakes/fake_printer.h"
#include "fakes/fake_store.h"

namespace calverin::engine {

// The engine's periodic activities and a job's processing, one step at a time, for the
// tests that need a single step where the run loop would run five kinds at once; and a way
// to fill the lanes without a claim. Everything else goes through the public operations.
struct ServiceTestPeer {
  static void claim(Service& s, const Context& ctx) { s.claim(ctx); }
  static Status process(Service& s, const Context& ctx, const model::PrintJob& job) {
    return s.process(ctx, job);
  }
  static Status refreshJobCounts(Service& s) { return s.refreshJobCounts(); }
  static void refreshHistory(Service& s, const Context& ctx) { s.refreshHistory(ctx); }
  static void refreshConfig(Service& s, const Context& ctx) { s.refreshConfig(ctx); }
  static void heartbeat(Service& s, const Context& ctx) { s.heartbeat(ctx); }
  static bool enqueue(Service& s, model::PrintJob job) { return s.jobs_.TryPush(std::move(job)); }
};

}  // namespace calverin::engine

namespace calverin::testing {

using namespace std::chrono_literals;
using Peer = engine::ServiceTestPeer;

// Polls `done` until it holds or `timeout` passes (worker threads are real threads, which a
// loaded machine may keep waiting for seconds).
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The system's "no space left" (ENOSPC; ERROR_DISK_FULL on Windows) and "too many open
// files" (EMFILE; ERROR_TOO_MANY_OPEN_FILES), as the store reports them.
#ifdef _WIN32
inline const Error kNoSpace = Error::System(112, "write journal: There is not enough space on the disk.");
inline const Error kNoFiles = Error::System(4, "write journal: The system cannot open the file.");
#else
inline const Error kNoSpace = Error::System(28, "write journal: No space left on device");
inline const Error kNoFiles = Error::System(24, "write journal: Too many open files");
#endif

inline model::Credentials TestCredentials() {
  return {.agentID = 7, .agentToken = "agent-token", .restaurantID = 3, .agentName = "Front counter"};
}

// The cloud's answer to a pairing that yields `credentials`.
inline model::PairResult PairResultFor(const model::Credentials& credentials) {
  return {.agent = {.id = credentials.agentID, .restaurantID = credentials.restaurantID, .agentNo = "A7",
                    .name = credentials.agentName, .status = "active"},
          .agentToken = credentials.agentToken,
          .tokenType = "Bearer"};
}

inline model::PrinterConfig Printer(uint64_t id, int64_t paperWidthMM = 80,
                                    std::string connectionType = "tcp") {
  model::PrinterConfig p;
  p.id = id;
  p.restaurantID = 3;
  p.printerNo = "P" + std::to_string(id);
  p.name = "Printer " + std::to_string(id);
  p.connectionType = std::move(connectionType);
  p.paperWidthMM = paperWidthMM;
  p.host = "192.0.2." + std::to_string(id);
  p.port = 9100;
  p.status = "active";
  return p;
}

inline model::AgentConfig ConfigWith(std::vector<model::PrinterConfig> printers, int64_t claimLimit = 0) {
  model::AgentConfig config;
  config.agent = {.id = 7, .restaurantID = 3, .agentNo = "A7", .name = "Front counter", .status = "active"};
  config.printers = std::move(printers);
  config.retryPolicy.defaultClaimLimit = claimLimit;
  return config;
}

inline std::string JobMarker(uint64_t id) { return "\"job " + std::to_string(id) + "\""; }

inline model::PrintJob Job(uint64_t id, uint64_t printerID = 1) {
  model::PrintJob job;
  job.id = id;
  job.restaurantID = 3;
  job.printJobNo = "J" + std::to_string(id);
  job.printerID = printerID;
  job.jobType = "receipt";
  job.status = "claimed";
  job.payloadJSON =
      R"({"document":{"schema_version":1,"kind":"receipt","blocks":[{"type":"text","text":)" +
      JobMarker(id) + "}]}}";
  job.createdAt = "2026-12-14T08:59:00Z";
  return job;
}

inline model::ClaimResult ClaimOf(std::vector<model::PrintJob> jobs) {
  model::ClaimResult result;
  result.total = static_cast<int64_t>(jobs.size());
  result.items = std::move(jobs);
  return result;
}

inline model::JournalEntry Entry(uint64_t jobID, std::string state, Time at) {
  model::PrintJob job = Job(jobID);
  return {.job = job, .state = std::move(state), .printerID = job.printerID, .updatedAt = at, .readError = {}};
}

// How many times a job's bytes reached a printer.
inline int PrintsOf(const FakeFactory& factory, uint64_t printerID, uint64_t jobID) {
  int n = 0;
  for (const auto& p : factory.Payloads(printerID)) n += p.find(JobMarker(jobID)) != std::string::npos;
  return n;
}

// One agent process: the engine over fakes and a real printer manager. Several agents may
// share a FakeDisk (a restart) and the clock.
struct Agent {
  explicit Agent(FakeClock& clock, std::shared_ptr<FakeDisk> disk = std::make_shared<FakeDisk>())
      : clock(clock),
        cloud(std::make_shared<FakeCloud>(&clock)),
        store(std::make_shared<FakeStore>(std::move(disk))),
        factory(std::make_shared<FakeFactory>()),
        manager(std::make_shared<printer::Manager>(factory, clock)),
        encoder(std::make_shared<FakeEncoder>()),
        logger(std::make_shared<FakeLogger>()),
        engine(engine::New(cloud, store, manager, encoder, logger,
                           engine::Options{.clock = &clock, .hostname = "till-1"})) {}

  ~Agent() { (void)Stop(); }

  // Paired with stored credentials and a configuration of the given printers.
  Agent& Paired(std::vector<model::PrinterConfig> printers = {Printer(1)}, int64_t claimLimit = 0) {
    store->Disk().SetCredentials(TestCredentials());
    cloud->SetConfig(ConfigWith(std::move(printers), claimLimit));
    return *this;
  }

  // Paired by the operator, without the run loop: the pairing stores the credentials,
  // fetches the configuration of the given printers and probes them.
  Agent& Ready(std::vector<model::PrinterConfig> printers = {Printer(1)}, int64_t claimLimit = 0) {
    cloud->SetPairResult(PairResultFor(TestCredentials()));
    cloud->SetConfig(ConfigWith(std::move(printers), claimLimit));
    auto paired = engine->Pair(ctx(), "TEST-CODE");
    EXPECT_TRUE(paired) << paired.error().Message();
    return *this;
  }

  const Context& ctx() { return background; }

  void Start() {
    run = WithCancel(Context::Background());
    runner = std::jthread([this] {
      Status s = engine->Run(run.ctx);
      std::lock_guard lock(mu);
      result = s;
    });
  }

  // Waits for the loop's first heartbeat (paired agents), which follows recovery.
  bool WaitStarted() {
    return WaitUntil([&] { return cloud->Count("heartbeat") >= 1 && cloud->Count("history") >= 1; });
  }

  // Moves the clock on by `d` and waits until the loop has taken every tick that fell due
  // (the activities may still be running: Stop waits for them).
  bool Tick(std::chrono::nanoseconds d) {
    clock.Advance(d);
    return clock.WaitTaken();
  }

  // Ends the run and returns Run's result (success when it was never started).
  Status Stop() {
    run.cancel();
    if (runner.joinable()) runner.join();
    std::lock_guard lock(mu);
    return result.value_or(OkStatus());
  }

  int Journaled() const { return static_cast<int>(store->Disk().Journal().size()); }

  FakeClock& clock;
  Context background = Context::Background();
  std::shared_ptr<FakeCloud> cloud;
  std::shared_ptr<FakeStore> store;
  std::shared_ptr<FakeFactory> factory;
  std::shared_ptr<printer::Manager> manager;
  std::shared_ptr<FakeEncoder> encoder;
  std::shared_ptr<FakeLogger> logger;
  std::unique_ptr<engine::Service> engine;
  ContextWithCancel run{WithCancel(Context::Background())};
  std::jthread runner;
  std::mutex mu;
  std::optional<Status> result;
};

}  // namespace calverin::testing
