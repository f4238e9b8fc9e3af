// The cloud's share of the road, to set beside the whole-process figures of road_bench.sh:
// what one job costs the simulated cloud (claim, renew and complete), first in-process and
// then as the agent sends it, through its real HTTPS client and pooled connection to the
// simulator's TLS front.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "cloud/client.h"
#include "sim_cloud.h"
#include "sim_pki.h"
#include "sim_server.h"
#include "support/temp_dir.h"

namespace calverin::cloudsim {
namespace {

constexpr std::string_view kDocument =
    R"({"document":{"schema_version":1,"kind":"receipt","paper_width_mm":80,"locale":"en","blocks":[{"type":"text","text":"Table 4"},{"type":"key_value","left":"Total","right":"46.53"}]}})";

Answer Admin(Simulator& sim, std::string method, std::string path, std::string body,
             std::multimap<std::string, std::string> query = {}) {
  HttpRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.query = std::move(query);
  req.body = std::move(body);
  req.remoteAddr = "127.0.0.1";
  return sim.Handle(req);
}

std::unique_ptr<Simulator> NewSim() {
  auto sim = Simulator::Open({});
  if (!sim) std::abort();
  Admin(**sim, "POST", "/admin/printers", R"({"id":7,"connection_type":"tcp","host":"127.0.0.1","port":9100})");
  return std::move(*sim);
}

model::Credentials Pair(Simulator& sim) {
  const std::string code = Admin(sim, "POST", "/admin/pairing-codes", "{}").body["pairing_code"].get<std::string>();
  HttpRequest req;
  req.method = "POST";
  req.path = "/v2/print-agent/agents/pair";
  req.body = json::Encode({{"pairing_code", code}, {"device_label", "bench"}, {"app_version", "0"}});
  const Answer paired = sim.Handle(req);
  model::Credentials creds;
  creds.agentID = paired.body["agent"]["id"].get<uint64_t>();
  creds.agentToken = paired.body["agent_token"].get<std::string>();
  return creds;
}

// Claim 40 at a time, then renew and complete each job: the calls one printed job costs
// the cloud, without the network.
void BM_SimJobCycleInProcess(benchmark::State& state) {
  auto sim = NewSim();
  const model::Credentials creds = Pair(*sim);
  auto agentCall = [&](std::string path, std::string body) {
    HttpRequest req;
    req.method = "POST";
    req.path = "/v2/print-agent" + path;
    req.headers = {{"x-agent-id", std::to_string(creds.agentID)}, {"x-agent-token", creds.agentToken}};
    req.body = std::move(body);
    return sim->Handle(req);
  };
  int64_t jobs = 0;
  for (auto _ : state) {
    Admin(*sim, "POST", "/admin/printers/7/jobs", std::string(kDocument), {{"count", "40"}});
    const Answer claimed = agentCall("/jobs/claim", R"({"limit":40,"ready_printer_ids":[7]})");
    for (const auto& job : claimed.body["items"]) {
      const uint64_t id = job["id"].get<uint64_t>();
      agentCall(fmt::format("/jobs/{}/renew-lease", id), "");
      agentCall(fmt::format("/jobs/{}/complete", id), "");
      ++jobs;
    }
  }
  state.SetItemsProcessed(jobs);
}
BENCHMARK(BM_SimJobCycleInProcess)->Unit(benchmark::kMicrosecond);

// The same calls as the agent makes them: one job per claim, over TLS on a kept-alive
// connection.
void BM_SimJobCycleHttps(benchmark::State& state) {
  calverin::testing::TempDir dir;
  auto sim = NewSim();
  const model::Credentials creds = Pair(*sim);
  auto pki = Pki::LoadOrCreate(std::nullopt);
  auto identity = pki->IssueServer({"localhost"}, {"127.0.0.1"});
  (void)WriteFileAtomically(dir.path() / "ca.pem", pki->caPem(), std::filesystem::perms::owner_all);
  auto server = Server::Start(*sim, *identity, "127.0.0.1", 0, *NullLogger());
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  cloud::ClientOptions options;
  options.extraCAFile = (dir.path() / "ca.pem").string();
  options.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  auto client = cloud::NewClient(fmt::format("https://127.0.0.1:{}/v2", (*server)->port()), "0", options);
  const Context& ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Admin(*sim, "POST", "/admin/printers/7/jobs", std::string(kDocument));
    state.ResumeTiming();
    auto claimed = client->Claim(ctx, creds, {7}, 1);
    if (!claimed || claimed->items.empty()) {
      state.SkipWithError("claim failed");
      break;
    }
    const uint64_t id = claimed->items[0].id;
    if (!client->Renew(ctx, creds, id) || !client->Complete(ctx, creds, id)) {
      state.SkipWithError("renew or complete failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  client = Err("closed");  // the pooled connection closes before the server stops
  sim->Shutdown();
  (*server)->Stop();
}
BENCHMARK(BM_SimJobCycleHttps)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace calverin::cloudsim
