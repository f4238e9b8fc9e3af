// One heartbeat exchange against a loopback HTTPS server: over a pooled connection; over a
// new connection each time (the server closes each one, as servers do with idle ones), in
// the same pooled session; in a fresh session each time (nothing stays in the pool); and
// with a fresh client each time. The engine heartbeats every 20 seconds and claims every 2,
// so what the pool saves is a TCP and TLS handshake on nearly every call, and what the
// session saves on a new connection is loading the trust store again.
//
// The CPU column is the calling thread's: the client's share of the exchange.
#include <benchmark/benchmark.h>

#include <memory>

#include "cloud/client.h"
#include "support/test_server.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace calverin::cloud {
namespace {

struct Loopback {
  calverin::testing::TempDir dir;
  calverin::testing::TestCA ca{dir.path(), "bench"};
  calverin::testing::TestServer server{ca.Issue("server")};

  ClientOptions options() const {
    ClientOptions o;
    o.extraCAFile = ca.caFile().string();
    o.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
    return o;
  }
};

const model::Credentials kCreds{42, "tok-42", 7, "Front counter"};
const std::vector<model::PrinterHeartbeat> kPrinters = {{"net-3", "online", ""},
                                                        {"usb-4", "error", "paper out"}};

void Heartbeat(benchmark::State& state, Client& client) {
  const Context ctx = Context::Background();
  for (auto _ : state) {
    if (!client.Heartbeat(ctx, kCreds, "0.1.0.5", "FRONT-PC", kPrinters)) {
      state.SkipWithError("heartbeat failed");
      break;
    }
  }
}

void BM_HeartbeatPooledConnection(benchmark::State& state) {
  Loopback loopback;
  auto client = NewClient(loopback.server.url("/v2"), "0.1.0.5", loopback.options());
  Heartbeat(state, *client);
}
BENCHMARK(BM_HeartbeatPooledConnection)->Unit(benchmark::kMicrosecond);

void BM_HeartbeatNewConnection(benchmark::State& state) {
  Loopback loopback;
  loopback.server.Handle([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Connection", "close");
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  auto client = NewClient(loopback.server.url("/v2"), "0.1.0.5", loopback.options());
  Heartbeat(state, *client);
}
BENCHMARK(BM_HeartbeatNewConnection)->Unit(benchmark::kMicrosecond);

void BM_HeartbeatFreshSession(benchmark::State& state) {
  Loopback loopback;
  ClientOptions options = loopback.options();
  options.idleConnTimeout = std::chrono::milliseconds(0);  // nothing stays in the pool
  auto client = NewClient(loopback.server.url("/v2"), "0.1.0.5", options);
  Heartbeat(state, *client);
}
BENCHMARK(BM_HeartbeatFreshSession)->Unit(benchmark::kMicrosecond);

void BM_HeartbeatFreshClient(benchmark::State& state) {
  Loopback loopback;
  const Context ctx = Context::Background();
  for (auto _ : state) {
    auto client = NewClient(loopback.server.url("/v2"), "0.1.0.5", loopback.options());
    if (!client || !client->Heartbeat(ctx, kCreds, "0.1.0.5", "FRONT-PC", kPrinters)) {
      state.SkipWithError("heartbeat failed");
      break;
    }
  }
}
BENCHMARK(BM_HeartbeatFreshClient)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace calverin::cloud
