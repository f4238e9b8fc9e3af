// The local cloud simulator: the agent's own HTTPS client against the simulator's server,
// then the rules of the simulated cloud driven request by request (authentication,
// idempotency keys, job reports, leases, holds, bad input and the kept state).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "cloud/client.h"
#include "sim_cloud.h"
#include "sim_pki.h"
#include "sim_server.h"
#include "support/temp_dir.h"

namespace calverin::cloudsim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Serves as the whole request body for queueing a job. The claimed payload is later compared with
// all of it, including the outer "document" member.
constexpr std::string_view kDocument =
    R"({"document":{"schema_version":1,"kind":"receipt","paper_width_mm":80,"locale":"en","blocks":[{"type":"text","text":"Table 4"}]}})";
// The simulator tells an uncertain result from a plain failure by this message: a report without
// retry and with other text ends as "failed", with this text as "uncertain".
constexpr std::string_view kUncertain = "Print Agent restarted after physical printing began; result is uncertain";

// On bad JSON the test is marked failed and a null value comes back, so the caller never reads
// through an error result.
json::Value Parse(std::string_view text) {
  auto v = json::Decode(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Requests go straight into Simulator::Handle, without sockets or TLS. Each test starts with a new
// simulator that has no state directory, and time moves only when the test changes now_.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  void Reopen(std::optional<fs::path> stateDir = std::nullopt) {
    // The old simulator is destroyed before the new one opens, so two never work on the same state
    // directory at once.
    sim_.reset();
    SimOptions options;
    options.stateDir = std::move(stateDir);
    // Reads now_ at each call instead of copying it, so a later "now_ += 61s" is seen by the
    // running simulator.
    options.now = [this] { return now_; };
    auto sim = Simulator::Open(std::move(options));
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);
  }

  // Builds the request a server would pass on. The sender defaults to the loopback address because
  // the admin paths refuse others.
  Answer Call(std::string method, std::string target, std::string body = "",
              std::map<std::string, std::string> headers = {}, std::string remote = "127.0.0.1") {
    HttpRequest req{.method = std::move(method), .headers = std::move(headers), .body = std::move(body),
                    .remoteAddr = std::move(remote)};
    // Takes at most one query parameter and does not decode it: "/jobs/history?limit=101" becomes
    // the path "/jobs/history" and limit = "101". Without a "?" the whole target is the path, and
    // a parameter without "=" gets an empty value.
    const size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) {
      const std::string query = target.substr(q + 1);
      const size_t eq = query.find('=');
      req.query.emplace(query.substr(0, eq), eq == std::string::npos ? "" : query.substr(eq + 1));
    }
    return sim_->Handle(req);
  }

  // Adds the path prefix and the two credential headers. An empty key sends no idempotency header
  // at all, so repeated calls each act as a new request. Header names are in lower case here, as
  // the map compares them by case.
  Answer AsAgent(const model::Credentials& c, std::string method, std::string path, std::string body = "",
                 std::string key = "") {
    std::map<std::string, std::string> headers{{"x-agent-id", std::to_string(c.agentID)},
                                               {"x-agent-token", c.agentToken}};
    if (!key.empty()) headers["idempotency-key"] = key;
    return Call(std::move(method), "/v2/print-agent" + path, std::move(body), std::move(headers));
  }

  std::string NewCode() {
    Answer a = Call("POST", "/admin/pairing-codes", R"({"agent_name":"Front counter"})");
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["pairing_code"].get<std::string>();
  }

  // Takes a new code each time, so two calls give two separate agents.
  model::Credentials Pair() {
    Answer a = Call("POST", "/v2/print-agent/agents/pair",
                    json::Encode({{"pairing_code", NewCode()}, {"device_label", "pc"}, {"app_version", "0.1.0.5"}}));
    EXPECT_EQ(a.status, 200) << a.body.dump();
    model::PairResult r;
    EXPECT_TRUE(model::FromJson(a.body, r));
    return {.agentID = r.agent.id, .agentToken = r.agentToken, .restaurantID = r.agent.restaurantID};
  }

  void AddPrinter(uint64_t id) {
    Answer a = Call("POST", "/admin/printers",
                    json::Encode({{"id", id}, {"connection_type", "tcp"}, {"host", "127.0.0.1"}, {"port", 9100}}));
    EXPECT_LT(a.status, 300) << a.body.dump();
  }

  // Without a count parameter one job is queued, so its id is the first and only item.
  uint64_t Queue(uint64_t printer) {
    Answer a = Call("POST", fmt::format("/admin/printers/{}/jobs", printer), std::string(kDocument));
    EXPECT_EQ(a.status, 201) << a.body.dump();
    return a.body["items"][0]["id"].get<uint64_t>();
  }

  // The body holds the job itself under "job" and, next to it, what the simulator recorded about
  // it: "claims", "completions" and "reports".
  json::Value Job(uint64_t id) { return Call("GET", fmt::format("/admin/jobs/{}", id)).body; }
  std::string Status(uint64_t id) { return Job(id)["job"]["status"].get<std::string>(); }

  // Leave the key empty unless a replay is wanted; with a repeated key the simulator would return
  // the earlier answer and hand out nothing.
  Answer Claim(const model::Credentials& c, std::vector<uint64_t> printers, int limit = 5, std::string key = "") {
    return AsAgent(c, "POST", "/jobs/claim", json::Encode({{"limit", limit}, {"ready_printer_ids", printers}}), key);
  }
  Answer Fail(const model::Credentials& c, uint64_t job, bool retry, std::string_view message) {
    return AsAgent(c, "POST", fmt::format("/jobs/{}/fail", job),
                   json::Encode({{"error_message", message}, {"retry", retry}}));
  }

  // Declared before sim_ so that it outlives the simulator, whose clock function reads it.
  Time now_ = Time(std::chrono::seconds(1'800'000'000));
  std::unique_ptr<Simulator> sim_;
};

// The agent's real client, over the simulator's real TLS front, makes all nine calls.
TEST(CloudSimServer, AgentClientMakesEveryCall) {
  calverin::testing::TempDir dir;
  auto pki = Pki::LoadOrCreate(std::nullopt);
  ASSERT_TRUE(pki) << pki.error().Message();
  // The client connects by IP address and checks the certificate, so the address has to be listed
  // in it as well as the host name.
  auto identity = pki->IssueServer({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(identity) << identity.error().Message();
  // The client takes its extra authority from a file, so the certificate has to be on disk before
  // the client is made.
  ASSERT_TRUE(WriteFileAtomically(dir.path() / "ca.pem", pki->caPem(), fs::perms::owner_read | fs::perms::owner_write));
  auto sim = Simulator::Open({});
  ASSERT_TRUE(sim);
  // Port 0 lets the system choose a free port, which keeps parallel runs apart; the URL below asks
  // the server which one it got.
  auto server = Server::Start(**sim, *identity, "127.0.0.1", 0, *NullLogger());
  ASSERT_TRUE(server) << server.error().Message();
  const std::string base = fmt::format("https://127.0.0.1:{}", (*server)->port());

  // Sets up the simulated cloud by calling it directly, so only the agent's own calls pass through
  // TLS.
  auto admin = [&](std::string method, std::string path, std::string body, std::multimap<std::string, std::string> query = {}) {
    HttpRequest req{.method = std::move(method), .path = std::move(path), .query = std::move(query),
                    .body = std::move(body), .remoteAddr = "127.0.0.1"};
    return (*sim)->Handle(req);
  };
  const std::string code = admin("POST", "/admin/pairing-codes", "{}").body["pairing_code"].get<std::string>();
  ASSERT_EQ(admin("POST", "/admin/printers", R"({"id":7,"connection_type":"tcp","host":"127.0.0.1","port":9100})").status, 201);
  const Answer queued = admin("POST", "/admin/printers/7/jobs", std::string(kDocument), {{"count", "2"}});
  ASSERT_EQ(queued.status, 201);

  cloud::ClientOptions options;
  options.extraCAFile = (dir.path() / "ca.pem").string();
  // Reports every variable as unset, so the environment of the machine running the test does not
  // reach the client through this lookup.
  options.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
  auto client = cloud::NewClient(base + "/v2", "0.1.0.5", options);
  ASSERT_TRUE(client) << client.error().Message();
  const Context& ctx = Context::Background();

  auto paired = client->Pair(ctx, code, "pc", "0.1.0.5");
  ASSERT_TRUE(paired) << paired.error().Message();
  const model::Credentials creds{.agentID = paired->agent.id, .agentToken = paired->agentToken};
  // The code was used by the first pairing. The client's error text joins the cloud's error code
  // and message.
  auto again = client->Pair(ctx, code, "pc", "0.1.0.5");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "invalid_pairing_code: pairing code is unknown, expired or already used");

  auto config = client->Config(ctx, creds);
  ASSERT_TRUE(config) << config.error().Message();
  ASSERT_EQ(config->printers.size(), 1u);
  EXPECT_EQ(config->printers[0].host, "127.0.0.1");
  EXPECT_EQ(config->retryPolicy.defaultClaimLimit, 5);
  ASSERT_TRUE(client->Heartbeat(ctx, creds, "0.1.0.5", "pc", {{"P7", "online", ""}}));

  auto claimed = client->Claim(ctx, creds, {7}, 5);
  ASSERT_TRUE(claimed) << claimed.error().Message();
  ASSERT_EQ(claimed->items.size(), 2u);
  // Parsed values are compared, so spacing and the order of members do not matter.
  EXPECT_EQ(Parse(claimed->items[0].payloadJSON), Parse(kDocument));
  const uint64_t first = claimed->items[0].id;
  const uint64_t second = claimed->items[1].id;
  ASSERT_TRUE(client->Renew(ctx, creds, first));
  ASSERT_TRUE(client->Complete(ctx, creds, first));
  // The second job was never renewed, so it is the message alone that makes it "uncertain" in the
  // history below.
  ASSERT_TRUE(client->Fail(ctx, creds, second, false, kUncertain));

  auto history = client->History(ctx, creds, 20);
  ASSERT_TRUE(history) << history.error().Message();
  ASSERT_EQ(history->items.size(), 2u);
  EXPECT_EQ(history->items[0].id, second);  // newest first
  EXPECT_EQ(history->items[0].status, "uncertain");
  EXPECT_EQ(history->items[1].status, "printed");

  // Unpairing comes last because it ends the credentials the calls above depend on.
  ASSERT_TRUE(client->Unpair(ctx, creds));
  auto after = client->Config(ctx, creds);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "unauthorized: agent credentials are missing or invalid");
  // The client's pooled connection closes first, so the server stops without waiting for it.
  client = Err("closed");
  (*sim)->Shutdown();
  (*server)->Stop();
}

TEST_F(SimTest, EveryAgentCallNeedsTheAgentsOwnCredentials) {
  const auto a = Pair();
  const auto b = Pair();
  // 401 means the credentials do not identify an agent; 403 means they are valid but the path
  // belongs to another agent. The wrong token is a real one of agent b, the suffix catches a
  // comparison of the beginning only, and "1x" catches a number parser that stops at the first bad
  // character.
  struct Case {
    std::string name;
    std::map<std::string, std::string> headers;
    std::string path;
    int status;
  } cases[] = {
      {"no headers", {}, "/v2/print-agent/jobs/history", 401},
      {"no token", {{"x-agent-id", std::to_string(a.agentID)}}, "/v2/print-agent/jobs/history", 401},
      {"wrong token", {{"x-agent-id", std::to_string(a.agentID)}, {"x-agent-token", b.agentToken}}, "/v2/print-agent/jobs/history", 401},
      {"token with a suffix", {{"x-agent-id", std::to_string(a.agentID)}, {"x-agent-token", a.agentToken + "x"}}, "/v2/print-agent/jobs/history", 401},
      {"unknown agent", {{"x-agent-id", "999"}, {"x-agent-token", a.agentToken}}, "/v2/print-agent/jobs/history", 401},
      {"id not a number", {{"x-agent-id", "1x"}, {"x-agent-token", a.agentToken}}, "/v2/print-agent/jobs/history", 401},
      {"another agent's config", {{"x-agent-id", std::to_string(a.agentID)}, {"x-agent-token", a.agentToken}},
       fmt::format("/v2/print-agent/agents/{}/config", b.agentID), 403},
      {"own config", {{"x-agent-id", std::to_string(a.agentID)}, {"x-agent-token", a.agentToken}},
       fmt::format("/v2/print-agent/agents/{}/config", a.agentID), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = Call("GET", c.path, "", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    if (c.status == 401) {
      EXPECT_EQ(answer.body["code"], "unauthorized");
    }
  }
  // Done after the table, which still uses b's token. The same credentials are accepted for the
  // unpairing and refused right after it.
  ASSERT_EQ(AsAgent(b, "POST", fmt::format("/agents/{}/unpair", b.agentID)).status, 200);
  EXPECT_EQ(AsAgent(b, "GET", "/jobs/history").status, 401);
}

TEST_F(SimTest, PairingCodesAreSingleUseAndExpire) {
  const std::string code = NewCode();
  // Unlike Pair() this returns the answer unchecked, since most of the calls here must be refused.
  auto pair = [&](std::string text) {
    return Call("POST", "/v2/print-agent/agents/pair",
                json::Encode({{"pairing_code", text}, {"device_label", "pc"}, {"app_version", "1"}}));
  };
  // Typed in lower case and without the dash still pairs.
  std::string typed;
  for (char ch : code) {
    if (ch != '-') typed.push_back(static_cast<char>(std::tolower(ch)));
  }
  Answer first = pair(typed);
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["agent"]["name"], "Front counter");
  EXPECT_TRUE(first.body["agent_token"].get<std::string>().starts_with("cpat_"));
  // The used code is tried in its original spelling although it was redeemed as typed, so both
  // spellings must count as one code. An empty code is a malformed request, not an unknown code.
  for (const std::string& bad : {code, std::string("ABCD-EFGH"), std::string("")}) {
    Answer refused = pair(bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body["code"], bad.empty() ? "invalid_request" : "invalid_pairing_code");
    EXPECT_TRUE(refused.body.contains("message"));
  }
  const std::string late = NewCode();
  // One second past an hour, by which time an unused code must have expired.
  now_ += 3601s;
  EXPECT_EQ(pair(late).body["code"], "invalid_pairing_code");
}

TEST_F(SimTest, IdempotencyKeyReplaysTheFirstAnswer) {
  AddPrinter(7);
  const auto agent = Pair();
  const uint64_t job = Queue(7);
  Answer first = Claim(agent, {7}, 5, "key-1");
  ASSERT_EQ(first.body["items"].size(), 1u);
  // Gives the repeated claim something new to find, so a simulator that acted again would return a
  // different body.
  Queue(7);
  // The repeat sees the first answer, not the job queued since, and claims nothing again.
  Answer repeat = Claim(agent, {7}, 5, "key-1");
  EXPECT_EQ(repeat.status, 200);
  EXPECT_EQ(repeat.body, first.body);
  EXPECT_EQ(Job(job)["claims"], 1);
  EXPECT_EQ(Claim(agent, {7}, 3, "key-1").status, 422);  // same key, other body
  // Keys belong to their agent: another agent's same key is a new request.
  const auto other = Pair();
  // The one item is the job queued between the two claims, which the replay left in the queue.
  EXPECT_EQ(Claim(other, {7}, 5, "key-1").body["items"].size(), 1u);

  // A pairing repeated with its key returns the same agent and token; the code stays used once.
  const std::string code = NewCode();
  // Built once so that both requests carry the same body; a changed body under a known key is
  // refused, as the claim with limit 3 shows.
  const std::string body = json::Encode({{"pairing_code", code}, {"device_label", "pc"}, {"app_version", "1"}});
  Answer p1 = Call("POST", "/v2/print-agent/agents/pair", body, {{"idempotency-key", "pk"}});
  Answer p2 = Call("POST", "/v2/print-agent/agents/pair", body, {{"idempotency-key", "pk"}});
  EXPECT_EQ(p1.status, 200);
  EXPECT_EQ(p1.body, p2.body);
  // Agent, other and one from the repeated pairing: a second act would have made four.
  EXPECT_EQ(Call("GET", "/admin/agents").body["total"], 3);

  EXPECT_EQ(Call("POST", "/v2/print-agent/agents/pair", body, {{"idempotency-key", std::string(256, 'k')}}).status, 400);
}

TEST_F(SimTest, JobReportsFollowTheRules) {
  AddPrinter(7);
  const auto agent = Pair();
  const auto other = Pair();
  // Each case runs on its own freshly claimed job: before, when set, brings it into an earlier
  // state, report sends the request under test, and after is the job status that must follow. The
  // refused reports must leave the status as it was.
  struct Case {
    std::string name;
    std::function<void(uint64_t)> before;  // after the claim
    std::function<Answer(uint64_t)> report;
    int status;
    std::string after;
  } cases[] = {
      {"fail with retry", nullptr, [&](uint64_t j) { return Fail(agent, j, true, "printer configuration is unavailable"); }, 200, "queued"},
      {"fail without retry", nullptr, [&](uint64_t j) { return Fail(agent, j, false, "write printer: broken pipe"); }, 200, "failed"},
      {"fail with an uncertain result", [&](uint64_t j) { AsAgent(agent, "POST", fmt::format("/jobs/{}/renew-lease", j)); },
       [&](uint64_t j) { return Fail(agent, j, false, kUncertain); }, 200, "uncertain"},
      {"complete", nullptr, [&](uint64_t j) { return AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", j)); }, 200, "printed"},
      {"complete twice", [&](uint64_t j) { AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", j)); },
       [&](uint64_t j) { return AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", j)); }, 200, "printed"},
      {"complete after a failure", [&](uint64_t j) { Fail(agent, j, false, "x"); },
       [&](uint64_t j) { return AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", j)); }, 409, "failed"},
      {"fail after printing", [&](uint64_t j) { AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", j)); },
       [&](uint64_t j) { return Fail(agent, j, true, "x"); }, 409, "printed"},
      {"another agent's report", nullptr, [&](uint64_t j) { return AsAgent(other, "POST", fmt::format("/jobs/{}/complete", j)); }, 409, "claimed"},
      {"renewal", nullptr, [&](uint64_t j) { return AsAgent(agent, "POST", fmt::format("/jobs/{}/renew-lease", j)); }, 200, "printing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t job = Queue(7);
    // One item exactly, which holds only if the previous case left nothing in the queue.
    ASSERT_EQ(Claim(agent, {7}).body["items"].size(), 1u);
    // Calling an empty std::function would throw, and several cases have no earlier step.
    if (c.before) c.before(job);
    Answer answer = c.report(job);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    EXPECT_EQ(Status(job), c.after);
    // A refused report is still recorded with the job, marked as not accepted.
    if (c.status == 409) {
      EXPECT_FALSE(Job(job)["reports"].back()["accepted"].get<bool>());
    }
    // Whatever is left in the queue does not disturb the next case.
    const Answer left = Claim(agent, {7}, 20);
    // After "fail with retry" the job is queued again. Claiming it and failing it without retry
    // takes it out for good.
    for (const auto& item : left.body["items"]) Fail(agent, item["id"].get<uint64_t>(), false, "x");
  }
  const uint64_t job = Queue(7);
  Claim(agent, {7});
  Fail(agent, job, false, kUncertain);
  const json::Value report = Job(job)["reports"].back();
  EXPECT_EQ(report["action"], "fail");
  EXPECT_EQ(report["retry"], false);
  EXPECT_EQ(report["message"], kUncertain);
  // An id that does not exist gives 404, in contrast to the 409 for an existing job in the wrong
  // state or held by another agent.
  EXPECT_EQ(AsAgent(agent, "POST", "/jobs/999999/complete").status, 404);
}

TEST_F(SimTest, ClaimsHandOutQueuedJobsOfReadyPrintersWithLeases) {
  AddPrinter(7);
  AddPrinter(8);
  const auto agent = Pair();
  const uint64_t a = Queue(7);
  const uint64_t b = Queue(8);
  const uint64_t c = Queue(7);
  // Printer 12 was never added, and naming it does not spoil the claim. The limit of 1 leaves job
  // c queued for the next claim.
  Answer claimed = Claim(agent, {7, 12}, 1);
  ASSERT_EQ(claimed.body["items"].size(), 1u);
  EXPECT_EQ(claimed.body["items"][0]["id"], a);  // oldest first, only printer 7, one asked for
  EXPECT_EQ(claimed.body["items"][0]["claim_generation"], 1);
  EXPECT_EQ(Status(b), "queued");
  const uint64_t renewed = c;
  ASSERT_EQ(Claim(agent, {7}).body["items"].size(), 1u);
  // Renewal moves the job from "claimed" to "printing", which decides what happens to it when the
  // lease runs out.
  AsAgent(agent, "POST", fmt::format("/jobs/{}/renew-lease", renewed));

  // Past the lease: the unrenewed job is handed out again, the renewed one is uncertain.
  now_ += 61s;
  // Job a was only claimed, so it can be handed out again. Job c had been reported as printing,
  // and a second run could print it twice, so it becomes uncertain instead.
  EXPECT_EQ(Status(a), "queued");
  EXPECT_EQ(Status(renewed), "uncertain");
  Answer again = Claim(agent, {7});
  ASSERT_EQ(again.body["items"].size(), 1u);
  // The generation rises with each claim of the same job, which tells this lease from the expired
  // one.
  EXPECT_EQ(again.body["items"][0]["claim_generation"], 2);
  EXPECT_EQ(Job(a)["claims"], 2);
  // An agent that printed after all may still say so.
  EXPECT_EQ(AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", renewed)).status, 200);
  EXPECT_EQ(Status(renewed), "printed");
  // The road's figures count from queueing to the printed report.
  const json::Value stats = Call("GET", "/admin/stats").body;
  EXPECT_EQ(stats["printed"], 1);
  // The job was queued at the start and reported printed 61 seconds later by the same test clock,
  // so the only sample, and with it the median, is 61,000 ms.
  EXPECT_EQ(stats["latency_ms"]["p50"], 61000.0);
  EXPECT_EQ(stats["counts"]["claimed"], 1);
}

TEST_F(SimTest, MalformedRequestsGetJsonErrors) {
  const auto agent = Pair();
  // Valid credentials are sent with each case, so the answer comes from the check named in it and
  // not from authentication. Job 1 does not exist, yet its incomplete report expects 400: the body
  // is checked before the job is looked up.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {"not JSON", "POST", "/jobs/claim", "{limit: 5}", 400, "invalid_request"},
      {"a list", "POST", "/jobs/claim", "[1,2]", 400, "invalid_request"},
      {"text after the value", "POST", "/jobs/claim", R"({"limit":5,"ready_printer_ids":[]} x)", 400, "invalid_request"},
      {"nested too deeply", "POST", "/jobs/claim", std::string(2000, '[') + std::string(2000, ']'), 400, "invalid_request"},
      {"empty", "POST", "/jobs/claim", "", 400, "invalid_request"},
      {"limit of the wrong type", "POST", "/jobs/claim", R"({"limit":"5","ready_printer_ids":[]})", 400, "invalid_request"},
      {"limit 0", "POST", "/jobs/claim", R"({"limit":0,"ready_printer_ids":[]})", 400, "invalid_request"},
      {"printer ids missing", "POST", "/jobs/claim", R"({"limit":5})", 400, "invalid_request"},
      {"negative printer id", "POST", "/jobs/claim", R"({"limit":5,"ready_printer_ids":[-1]})", 400, "invalid_request"},
      {"fail without retry flag", "POST", "/jobs/1/fail", R"({"error_message":"x"})", 400, "invalid_request"},
      {"heartbeat status", "POST", fmt::format("/agents/{}/heartbeat", agent.agentID),
       R"({"app_version":"1","hostname":"pc","printers":[{"printer_key":"P1","status":"jammed"}]})", 400, "invalid_request"},
      {"history limit", "GET", "/jobs/history?limit=101", "", 400, "invalid_request"},
      {"unknown path", "GET", "/jobs/claimz", "", 404, "not_found"},
      {"job id not a number", "POST", "/jobs/abc/complete", "", 404, "not_found"},
      {"wrong method", "GET", "/jobs/claim", "", 405, "method_not_allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = AsAgent(agent, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body.dump();
    EXPECT_EQ(answer.body["code"], c.code);
    EXPECT_TRUE(answer.body["request_id"].get<std::string>().starts_with("sim-"));
  }
  EXPECT_EQ(Call("GET", "/v1/print-agent/jobs/history").status, 404);
  // The admin paths answer only senders on the same machine, so this one gets 403 although the
  // request is otherwise fine.
  EXPECT_EQ(Call("GET", "/admin/jobs", "", {}, "192.168.1.20").status, 403);
  // No printer has been added yet. Once AddPrinter has run, the same path gets as far as checking
  // the document and the count.
  EXPECT_EQ(Call("POST", "/admin/printers/7/jobs", std::string(kDocument)).status, 404);
  AddPrinter(7);
  EXPECT_EQ(Call("POST", "/admin/printers/7/jobs", R"({"document":[]})").body["code"], "invalid_request");
  EXPECT_EQ(Call("POST", "/admin/printers/7/jobs?count=1001", std::string(kDocument)).status, 400);
  EXPECT_EQ(Call("POST", "/admin/printers", R"({"id":0,"connection_type":"tcp"})").status, 400);
}

TEST_F(SimTest, HeldActionsWaitForReleaseOrAreDropped) {
  AddPrinter(7);
  const auto agent = Pair();
  // Sets or lifts a hold on one kind of agent call. When it is lifted, waiting says what becomes
  // of the requests already held: "answer" processes them, "drop" turns them away with 503.
  auto holds = [&](std::string action, bool hold, std::string waiting = "answer") {
    return Call("POST", "/admin/holds", json::Encode({{"action", action}, {"hold", hold}, {"waiting", waiting}}));
  };
  auto waitingCount = [&] { return Call("GET", "/admin/holds").body["waiting"].size(); };
  // Polls for about ten seconds at most (1,000 times 10 ms) and returns false after that, so a
  // request that never arrives fails the test instead of hanging it.
  auto waitUntilWaiting = [&](size_t n) {
    for (int i = 0; i < 1000 && waitingCount() != n; ++i) std::this_thread::sleep_for(10ms);
    return waitingCount() == n;
  };

  const uint64_t job = Queue(7);
  Claim(agent, {7});
  ASSERT_EQ(holds("renew-lease", true).status, 200);
  // A held call does not return, so it needs a thread of its own. Without launch::async it could
  // be deferred until get() and never be seen waiting.
  auto renewal = std::async(std::launch::async, [&] {
    return AsAgent(agent, "POST", fmt::format("/jobs/{}/renew-lease", job), "", "renew-1");
  });
  ASSERT_TRUE(waitUntilWaiting(1));
  EXPECT_EQ(Call("GET", "/admin/holds").body["waiting"][0]["job_id"], job);
  EXPECT_EQ(Status(job), "claimed");  // nothing done while held
  // The hold is lifted before get(), which would otherwise wait for an answer that cannot come.
  holds("renew-lease", false);
  EXPECT_EQ(renewal.get().status, 200);
  EXPECT_EQ(Status(job), "printing");

  holds("complete", true);
  auto completion = std::async(std::launch::async, [&] {
    return AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", job), "", "complete-1");
  });
  ASSERT_TRUE(waitUntilWaiting(1));
  holds("complete", false, "drop");
  EXPECT_EQ(completion.get().status, 503);
  EXPECT_EQ(Status(job), "printing");
  // Dropping happens before the report is processed, so neither the status nor the list of reports
  // shows a trace of it.
  EXPECT_TRUE(Job(job)["reports"].empty());
  // The dropped request left no kept answer: its key acts when sent again.
  EXPECT_EQ(AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", job), "", "complete-1").status, 200);
  EXPECT_EQ(Job(job)["completions"], 1);

  // Stopping lets every waiting request go.
  holds("fail", true);
  auto failing = std::async(std::launch::async, [&] { return Fail(agent, job, true, "x"); });
  ASSERT_TRUE(waitUntilWaiting(1));
  sim_->Shutdown();
  // The job is already printed, so a processed report would have been refused with 409. The 503
  // shows that the shutdown released it unprocessed.
  EXPECT_EQ(failing.get().status, 503);
}

TEST_F(SimTest, StateAndCertificateAuthoritySurviveARestart) {
  calverin::testing::TempDir dir;
  Reopen(dir.path());
  AddPrinter(7);
  const auto agent = Pair();
  const uint64_t job = Queue(7);
  // Claimed under a key so that the restart can be checked for the kept answer as well as for the
  // job.
  Claim(agent, {7}, 5, "k");
  auto ca = Pki::LoadOrCreate(dir.path());
  ASSERT_TRUE(ca) << ca.error().Message();

  // Destroys the running simulator and opens another on the same directory, so what follows can
  // come only from the files. The agent's credentials must still work too.
  Reopen(dir.path());
  EXPECT_EQ(Status(job), "claimed");
  EXPECT_EQ(Claim(agent, {7}, 5, "k").body["items"][0]["id"], job);  // the kept answer too
  EXPECT_EQ(AsAgent(agent, "POST", fmt::format("/jobs/{}/complete", job)).status, 200);
  const uint64_t next = Queue(7);
  // Numbering goes on where it stopped, so an id is not given to a second job after a restart.
  EXPECT_EQ(next, job + 1);
  auto again = Pki::LoadOrCreate(dir.path());
  ASSERT_TRUE(again);
  // A client that trusts the earlier certificate file must accept the server after a restart too.
  EXPECT_EQ(again->caPem(), ca->caPem());
  // The mask covers the permissions of owner, group and others, so the comparison fails if anyone
  // but the owner can read the key.
  EXPECT_EQ(fs::status(dir.path() / "ca-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Reads the raw text instead of parsing it, so the search below finds the token wherever it
  // might have been stored.
  const std::string state = [&] {
    std::ifstream in(dir.path() / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(state.find(agent.agentToken), std::string::npos);  // tokens are kept only as hashes
}

}  // namespace
}  // namespace calverin::cloudsim
