// What asking a network printer for its status costs: a probe of a printer that answers
// DLE EOT 1, 2 and 4, of one that never answers (the probe waits out one answer limit, then
// counts it as connect-only), and a bare connection as the probe was before it asked; then
// a small job written with and without asking first. The printers are loopback peers in
// this process.
//
//   build/release/bench/bench_printer
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "net/tcp.h"
#include "printer/network.h"

namespace calverin::printer {
namespace {

using namespace std::chrono_literals;

// A printer on loopback: one connection at a time, each read to its end, status requests
// answered "ready" (or not at all).
class LoopbackPrinter {
 public:
  explicit LoopbackPrinter(bool answers) : answers_(answers) {
    auto listener = net::Listener::Listen("127.0.0.1:0");
    if (!listener) std::abort();
    listener_ = std::move(*listener);
    thread_ = std::jthread([this] { serve(); });
  }
  ~LoopbackPrinter() { stop_.cancel(); }
  uint16_t port() const { return listener_.port(); }

 private:
  void serve() {
    while (!stop_.ctx.Done()) {
      auto conn = listener_.Accept(stop_.ctx);
      if (!conn) continue;
      char buffer[64 * 1024];
      std::string pending;
      for (;;) {
        auto n = conn->Read(stop_.ctx, buffer, sizeof buffer, SteadyClock::now() + 5s);
        if (!n || *n == 0) break;
        pending.append(buffer, *n);
        while (answers_ && pending.size() >= 3 && pending[0] == '\x10' && pending[1] == '\x04') {
          (void)conn->SendAll(stop_.ctx, "\x12", SteadyClock::now() + 1s);
          pending.erase(0, 3);
        }
        if (pending.size() > 3) pending.clear();  // job bytes: nothing to answer
      }
    }
  }

  const bool answers_;
  net::Listener listener_;
  ContextWithCancel stop_ = WithCancel(Context::Background());
  std::jthread thread_;
};

void BM_ProbeWithStatusAnswers(benchmark::State& state) {
  LoopbackPrinter printer(true);
  NetworkDriver driver("127.0.0.1", printer.port());
  for (auto _ : state) {
    auto probed = driver.Probe(Context::Background());
    if (!probed || !probed->answersStatus) state.SkipWithError("probe failed");
  }
}
BENCHMARK(BM_ProbeWithStatusAnswers)->Unit(benchmark::kMicrosecond);

void BM_ProbeWithoutStatusAnswers(benchmark::State& state) {
  LoopbackPrinter printer(false);
  NetworkDriver driver("127.0.0.1", printer.port());
  for (auto _ : state) {
    auto probed = driver.Probe(Context::Background());
    if (!probed || probed->answersStatus) state.SkipWithError("probe failed");
  }
}
BENCHMARK(BM_ProbeWithoutStatusAnswers)->Unit(benchmark::kMillisecond)->Iterations(5);

// The probe as it was before it asked: connect, close.
void BM_ConnectOnly(benchmark::State& state) {
  LoopbackPrinter printer(true);
  const std::string address = NetworkAddress("127.0.0.1", printer.port());
  for (auto _ : state) {
    auto conn = net::Dial(Context::Background(), address, SteadyClock::now() + 3s);
    if (!conn) state.SkipWithError("connect failed");
    (void)conn->Close();
  }
}
BENCHMARK(BM_ConnectOnly)->Unit(benchmark::kMicrosecond);

void BM_WriteSmallJob(benchmark::State& state) {
  const bool ask = state.range(0) != 0;
  LoopbackPrinter printer(true);
  NetworkDriver driver("127.0.0.1", printer.port());
  const std::string job(8 * 1024, '\x55');
  for (auto _ : state) {
    if (!driver.Write(Context::Background(), job, {.askStatus = ask})) state.SkipWithError("write failed");
  }
  state.SetLabel(ask ? "asking status first" : "without asking");
}
BENCHMARK(BM_WriteSmallJob)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace calverin::printer

BENCHMARK_MAIN();
