// Local control round trips (connect, request, answer, close) against a real server with a
// trivial controller, from 1 and from 32 concurrent clients. Reports round trips per second
// (items_per_second), failures, and p99_us: each client's 99th-percentile round trip,
// averaged over the clients.
//   build/<dir>/bench/bench_ipc --benchmark_min_time=2s
// With CALVERIN_IPC_BENCH_PIPE set, the clients call that pipe instead (a service started
// with --pipe-name), e.g. to watch the service's own memory under load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ipc/client.h"
#include "ipc/server.h"

namespace calverin::ipc {
namespace {

using namespace std::chrono_literals;

// Answers from fixed data, so the benchmark measures the channel and not printer work. The
// snapshot is filled in the constructor and only copied afterwards, so concurrent calls can read
// it without a lock.
class SnapshotOnly : public engine::Controller {
 public:
  SnapshotOnly() {
    snapshot_.serviceOnline = true;
    snapshot_.version = "0.1.0.5";
    for (uint64_t id = 1; id <= 4; ++id) {
      model::PrinterRuntime printer;
      printer.printerID = id;
      printer.printerKey = std::to_string(id);
      printer.name = fmt::format("Printer {}", id);
      printer.connectionType = "network";
      printer.status = "online";
      snapshot_.printers.push_back(printer);
    }
  }
  model::ServiceSnapshot DetectPrinters(const Context&) override { return snapshot_; }
  Result<std::vector<std::string>> ListUSBQueues(const Context&) override { return std::vector<std::string>{}; }
  Result<model::Credentials> Pair(const Context&, std::string_view) override { return model::Credentials{}; }
  Status SetUSBMappings(const std::vector<model::USBMapping>&) override { return OkStatus(); }
  model::ServiceSnapshot Snapshot() const override { return snapshot_; }
  Status TestPrint(const Context&, uint64_t) override { return OkStatus(); }
  Status Unpair(const Context&) override { return OkStatus(); }

 private:
  model::ServiceSnapshot snapshot_;
};

Request snapshotRequest() {
  Request request;
  request.action = std::string(kActionSnapshot);
  return request;
}

// One server for the whole program, stopped when the program ends.
class BenchServer {
 public:
  // Members are initialised in declaration order, so the controller and the name exist before the
  // server that is given both. The random suffix keeps parallel runs on separate pipes.
  BenchServer()
      : name_(fmt::format(R"(\\.\pipe\CalverinPrintAgentBench-{:08x})", std::random_device{}())),
        server_(controller_, name_),
        scope_(WithCancel(Context::Background())) {
    thread_ = std::thread([this] { (void)server_.Serve(scope_.ctx); });
    PipeClient client(name_);
    // The server starts on another thread, so this polls until a first snapshot succeeds. Each try
    // may take up to a second, with 5 ms between tries.
    for (int i = 0; i < 2000; ++i) {
      const ContextWithCancel probe = WithTimeout(Context::Background(), 1s);
      if (client.Call(probe.ctx, snapshotRequest()).ok()) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~BenchServer() {
    // Cancelling comes first because Serve runs under this context and join waits for it to
    // return.
    scope_.cancel();
    thread_.join();
  }
  const std::string& name() const { return name_; }

  // The static is built on first use, once, even when 32 benchmark threads arrive together. With
  // an external pipe set it is not built at all.
  static BenchServer& Get() {
    static BenchServer server;
    return server;
  }

 private:
  SnapshotOnly controller_;
  std::string name_;
  Server server_;
  ContextWithCancel scope_;
  std::thread thread_;
};

std::string pipeUnderTest() {
  const char* external = std::getenv("CALVERIN_IPC_BENCH_PIPE");
  if (external != nullptr && *external != '\0') return external;
  return BenchServer::Get().name();
}

// Runs once per benchmark thread, each with its own client and samples, so the clients share
// nothing here but the server.
void BM_SnapshotRoundTrip(benchmark::State& state) {
  PipeClient client(pipeUnderTest());
  const Request request = snapshotRequest();
  int64_t failures = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    // Taken before the context is made, so its setup is part of the round trip. Failed calls are
    // timed as well.
    const auto start = std::chrono::steady_clock::now();
    const ContextWithCancel scope = WithTimeout(Context::Background(), 10s);
    CallResult result = client.Call(scope.ctx, request);
    if (!result.ok()) ++failures;
    benchmark::DoNotOptimize(result);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  // kAvgThreads divides the sum over the threads by their number: 64 failures among 32 clients
  // show as 2.
  state.counters["failures"] = benchmark::Counter(static_cast<double>(failures), benchmark::Counter::kAvgThreads);
  if (!micros.empty()) {
    // The index stays below the size: 200 samples give 198, the 199th smallest, and a single
    // sample gives 0. nth_element puts just that one in its sorted place, which is cheaper than a
    // full sort.
    const auto p99 = micros.begin() + static_cast<long>(micros.size() * 99 / 100);
    std::nth_element(micros.begin(), p99, micros.end());
    state.counters["p99_us"] = benchmark::Counter(*p99, benchmark::Counter::kAvgThreads);
  }
}
// Clients spend much of a round trip waiting, so the rate is based on elapsed time and not on CPU
// time.
BENCHMARK(BM_SnapshotRoundTrip)->Threads(1)->Threads(32)->UseRealTime();

}  // namespace
}  // namespace calverin::ipc
