// Jobs through the whole engine: claim, journal "claimed", render, renew, journal
// "printing", print, journal "printed_pending_ack", complete, delete, history — with the
// real receipt renderer on a typical receipt, the real protected store in a scratch
// directory on disk (under /var/tmp, so the flushes reach the device), an in-memory cloud
// and printers that accept every byte at once. The run loop's timers are driven by a
// manual clock: each iteration queues a batch at the cloud, lets one claim tick pass and
// waits until the cloud has heard the last job complete.
//
// Reported: jobs per second (items_per_second) and the per-job latency from the claim's
// answer to the job's completion report, p50 and p99 in milliseconds. Batch 1 is one job
// through an idle engine; batch 40 fills the queue, so its latency includes waiting for
// one of the four workers. With renderer:0 a stand-in renderer answers at once, and with
// store:0 an in-memory journal stands in for the disk, which separates the engine's own cost
// from rendering and from the store's flushes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "../tests/fakes/fake_clock.h"
#include "../tests/fakes/fake_store.h"
#include "engine/engine.h"
#include "render/encoder.h"
#include "storage/protector_sodium.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace calverin;
using SteadyTime = std::chrono::steady_clock::time_point;

// A receipt as restaurants print them: header, twelve items with details, totals, a QR code.
std::string TypicalReceipt(uint64_t jobID) {
  std::string blocks =
      R"({"type":"text","text":"Golden Dragon","align":"center","size":"large","bold":true},)"
      R"({"type":"text","text":"12 Harbour Street","align":"center"},{"type":"separator"},)";
  blocks += fmt::format(R"({{"type":"key_value","left":"Order","right":"#{}"}},)", jobID);
  blocks += R"({"type":"key_value","left":"Table","right":"14"},{"type":"separator"},)";
  for (int i = 1; i <= 12; ++i) {
    blocks += fmt::format(
        R"({{"type":"item","columns":[{{"text":"{}x Dish number {} 宫保鸡丁","width":3}},{{"text":"{}.50","align":"right"}}],)"
        R"("details":["no onions","extra sauce"]}},)",
        i % 3 + 1, i, 8 + i);
  }
  blocks += R"({"type":"separator"},{"type":"key_value","left":"Total","right":"148.00","bold":true},)"
            R"({"type":"qr","data":"https://order.example.com/r/4471"},)"
            R"({"type":"text","text":"Thank you!","align":"center"})";
  return R"({"document":{"schema_version":1,"kind":"receipt","paper_width_mm":80,"locale":"en","blocks":[)" +
         blocks + "]}}";
}

// The cloud in memory: claims hand out the queued jobs, completions are timed.
class BenchCloud final : public engine::Cloud {
 public:
  void Queue(int count) {
    std::lock_guard lock(mu_);
    for (int i = 0; i < count; ++i) {
      model::PrintJob job;
      job.id = ++nextID_;
      job.restaurantID = 12;
      job.printJobNo = fmt::format("PJ-{}", job.id);
      job.printerID = 1;
      job.jobType = "receipt";
      job.status = "claimed";
      job.payloadJSON = TypicalReceipt(job.id);
      job.createdAt = "2026-12-14T09:00:00Z";
      waiting_.push_back(std::move(job));
    }
  }
  // Waits until `count` jobs have completed in all.
  bool WaitCompleted(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return completed_ >= count; });
  }
  std::vector<double> TakeLatencies() {
    std::lock_guard lock(mu_);
    return std::exchange(latenciesMs_, {});
  }
  int Failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

  Result<model::PairResult> Pair(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Err("not used");
  }
  Result<model::AgentConfig> Config(const Context&, const model::Credentials&) override {
    model::AgentConfig config;
    config.agent.id = 7;
    model::PrinterConfig printer;
    printer.id = 1;
    printer.printerNo = "P1";
    printer.name = "Front";
    printer.connectionType = "tcp";
    printer.paperWidthMM = 80;
    config.printers = {printer};
    config.retryPolicy.defaultClaimLimit = 40;
    return config;
  }
  Status Unpair(const Context&, const model::Credentials&) override { return OkStatus(); }
  Status Heartbeat(const Context&, const model::Credentials&, std::string_view, std::string_view,
                   const std::vector<model::PrinterHeartbeat>&) override {
    {
      std::lock_guard lock(mu_);
      ++heartbeats_;
    }
    cv_.notify_all();
    return OkStatus();
  }
  // The loop sends its first heartbeat once its timers exist.
  bool WaitRunning() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return heartbeats_ > 0; });
  }
  Result<model::ClaimResult> Claim(const Context&, const model::Credentials&, const std::vector<uint64_t>&,
                                   int64_t limit) override {
    std::lock_guard lock(mu_);
    model::ClaimResult result;
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && static_cast<int64_t>(result.items.size()) < limit) {
      claimedAt_[waiting_.front().id] = now;
      result.items.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    return result;
  }
  Result<model::JobHistoryResult> History(const Context&, const model::Credentials&, int64_t) override {
    return model::JobHistoryResult{};
  }
  Status Renew(const Context&, const model::Credentials&, uint64_t) override { return OkStatus(); }
  Status Complete(const Context&, const model::Credentials&, uint64_t jobID) override {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mu_);
      auto it = claimedAt_.find(jobID);
      if (it != claimedAt_.end()) {
        latenciesMs_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
        claimedAt_.erase(it);
      }
      ++completed_;
    }
    cv_.notify_all();
    return OkStatus();
  }
  Status Fail(const Context&, const model::Credentials&, uint64_t, bool, std::string_view) override {
    {
      std::lock_guard lock(mu_);
      ++failed_;
      ++completed_;
    }
    cv_.notify_all();
    return OkStatus();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<model::PrintJob> waiting_;
  std::map<uint64_t, SteadyTime> claimedAt_;
  std::vector<double> latenciesMs_;
  uint64_t nextID_ = 0;
  int completed_ = 0;
  int failed_ = 0;
  int heartbeats_ = 0;
};

// Stands in for the renderer where only the engine's and the store's share is measured.
class InstantEncoder final : public engine::Encoder {
 public:
  Result<engine::EncodedJob> Encode(const Context&, std::string_view, int64_t) override {
    return engine::EncodedJob{std::string(24000, '\x55')};
  }
  Result<std::string> TestPage(std::string_view, int64_t) override { return std::string(24000, '\x55'); }
};

// Printers that take every byte at once.
class AcceptingFactory final : public printer::Factory {
  class Driver final : public printer::Driver {
   public:
    Result<printer::Condition> Probe(const Context&) override { return printer::Condition{}; }
    Status Write(const Context&, std::string_view payload, const printer::WriteOptions&) override {
      benchmark::DoNotOptimize(payload.data());
      return OkStatus();
    }
  };

 public:
  Result<std::unique_ptr<printer::Driver>> NewDriver(const model::PrinterConfig&, const std::string&) override {
    return std::make_unique<Driver>();
  }
  Result<std::vector<std::string>> ListUSBQueues(const Context&) override { return std::vector<std::string>{}; }
};

struct Pipeline {
  Pipeline(bool realRenderer, bool realStore) {
    model::Credentials credentials{.agentID = 7, .agentToken = "bench-token", .restaurantID = 12, .agentName = "Bench"};
    if (!store->SaveCredentials(credentials)) throw std::runtime_error("save credentials");
    std::shared_ptr<engine::Encoder> encoder = std::make_shared<InstantEncoder>();
    if (realRenderer) {
      auto made = render::NewEncoder(dir.path());
      if (!made) throw std::runtime_error(made.error().Message());
      encoder = std::move(*made);
    }
    std::shared_ptr<engine::Store> journal = store;
    if (!realStore) {
      auto memory = std::make_shared<testing::FakeStore>();
      memory->Disk().SetCredentials(credentials);
      journal = memory;
    }
    engine = engine::New(cloud, journal,
                         std::make_shared<printer::Manager>(std::make_shared<AcceptingFactory>(), clock),
                         std::move(encoder), NullLogger(),
                         {.clock = &clock, .hostname = "bench"});
    runner = std::jthread([this] { (void)engine->Run(run.ctx); });
    if (!cloud->WaitRunning()) throw std::runtime_error("the run loop did not start");
  }
  ~Pipeline() {
    run.cancel();
    runner.join();
  }

  // Queues `count` jobs, lets the claim tick pass and waits for all of them.
  bool Batch(int count) {
    cloud->Queue(count);
    total += count;
    clock.Advance(std::chrono::seconds(2));
    return cloud->WaitCompleted(total);
  }

  calverin::testing::TempDir dir{"/var/tmp"};
  testing::FakeClock clock;
  std::shared_ptr<storage::Store> store = std::make_shared<storage::Store>(
      storage::PathsUnder(dir.path()), storage::NewKeyFileProtector(dir.path() / "key" / "print-agent.key"));
  std::shared_ptr<BenchCloud> cloud = std::make_shared<BenchCloud>();
  std::unique_ptr<engine::Service> engine;
  ContextWithCancel run = WithCancel(Context::Background());
  std::jthread runner;
  int total = 0;
};

// Arguments: batch size; renderer 1 real, 0 answering at once; store 1 real on disk, 0 in
// memory.
void JobsThroughEngine(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  Pipeline pipeline(state.range(1) != 0, state.range(2) != 0);
  if (!pipeline.Batch(1)) state.SkipWithError("warm-up job did not complete");
  (void)pipeline.cloud->TakeLatencies();
  for (auto _ : state) {
    if (!pipeline.Batch(batch)) {
      state.SkipWithError("batch did not complete");
      break;
    }
  }
  if (pipeline.cloud->Failed() > 0) state.SkipWithError("jobs failed");
  state.SetItemsProcessed(state.iterations() * batch);
  auto ms = pipeline.cloud->TakeLatencies();
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
}
BENCHMARK(JobsThroughEngine)
    ->ArgNames({"batch", "renderer", "store"})
    ->Args({1, 1, 1})
    ->Args({40, 1, 1})
    ->Args({1, 0, 1})
    ->Args({40, 0, 1})
    ->Args({1, 1, 0})
    ->Args({40, 1, 0})
    ->Args({1, 0, 0})
    ->Args({40, 0, 0})
    ->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
