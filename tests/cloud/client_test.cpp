#include "cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "support/test_server.h"
#include "core/context.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace calverin::cloud {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::RecordedRequest;
using testing::TestServer;

const model::Credentials kCreds{42, "tok-42", 7, "Front counter"};

// One CA and one server certificate for the whole program; each test starts its own
// servers and clients.
class CloudTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new calverin::testing::TempDir();
    ca_ = new calverin::testing::TestCA(dir_->path(), "cloud");
    cert_ = new calverin::testing::ServerCertFiles(ca_->Issue("server"));
  }
  static void TearDownTestSuite() {
    delete cert_;
    delete ca_;
    delete dir_;
  }

  static ClientOptions Options() {
    ClientOptions options;
    options.extraCAFile = ca_->caFile().string();
    options.lookupEnv = [](std::string_view) { return std::optional<std::string>(); };
    return options;
  }

  static Client MakeClient(const std::string& base, ClientOptions options = Options()) {
    auto client = NewClient(base, "0.1.0.5", std::move(options));
    if (!client) ADD_FAILURE() << client.error().Message();
    return *std::move(client);
  }

  static calverin::testing::TempDir* dir_;
  static calverin::testing::TestCA* ca_;
  static calverin::testing::ServerCertFiles* cert_;
  Context ctx_ = Context::Background();
};

calverin::testing::TempDir* CloudTest::dir_ = nullptr;
calverin::testing::TestCA* CloudTest::ca_ = nullptr;
calverin::testing::ServerCertFiles* CloudTest::cert_ = nullptr;

// ---- base URL ----

TEST_F(CloudTest, BaseURLIsTrimmedAndSlashesStripped) {
  TestServer server(*cert_);
  Client client = MakeClient("  " + server.url("/v2///") + " \t");
  EXPECT_EQ(client.baseURL(), server.url("/v2"));
  EXPECT_EQ(client.userAgent(), "Calverin-Print-Agent/0.1.0.5");

  ASSERT_TRUE(client.Claim(ctx_, kCreds, {1}, 1));
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v2/print-agent/jobs/claim");
}

TEST_F(CloudTest, BaseURLMustBeHTTPSWithAHost) {
  for (const char* url : {"http://api.calverin.com/v2", "ftp://api.calverin.com/v2", "https://",
                          "https:///v2", "https://[::1", "api.calverin.com/v2", "", "   ",
                          "https://exa mple.com/v2"}) {
    auto client = NewClient(url, "1", Options());
    ASSERT_FALSE(client) << url;
    EXPECT_EQ(client.error().Message(), "API base URL must be a valid HTTPS URL") << url;
  }
  for (const char* url : {"HTTPS://api.calverin.com/v2", "https://api.calverin.com",
                          "https://127.0.0.1:8443/v2/", "https://[::1]:8443/v2"}) {
    EXPECT_TRUE(NewClient(url, "1", Options())) << url;
  }
}

TEST_F(CloudTest, MissingExtraCAFileIsAnError) {
  ClientOptions options = Options();
  const std::string absent = (dir_->path() / "absent.pem").string();
  options.extraCAFile = absent;
  auto client = NewClient("https://api.calverin.com/v2", "1", options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(),
            "read extra CA file " + Quote(absent) + ": open " + absent + ": No such file or directory");
}

TEST(CloudOptions, ProductionDefaults) {
  const ClientOptions options;
  EXPECT_EQ(options.tlsHandshakeTimeout, 10s);
  EXPECT_EQ(options.responseHeaderTimeout, 15s);
  EXPECT_EQ(options.exchangeTimeout, 20s);
  EXPECT_EQ(options.idleConnTimeout, 90s);
  EXPECT_EQ(options.maxIdleConns, 20);
  EXPECT_EQ(options.maxIdleConnsPerHost, 10);
  EXPECT_EQ(options.extraCAFile, std::string(build::kExtraCAFile));
  EXPECT_EQ(kMaxResponseBytes, 4194304u);
}

// ---- the nine calls: method, path, headers and body ----

struct CallCase {
  std::string name;
  std::function<Status(Client&, const Context&)> call;
  std::string method;
  std::string path;
  bool auth;
  bool key;
  std::string body;  // empty: no body
};

std::vector<CallCase> NineCalls() {
  const std::vector<model::PrinterHeartbeat> printers = {{"net-3", "online", ""},
                                                         {"usb-4", "error", "paper out"}};
  auto status = [](auto result) -> Status {
    if (!result) return Err(result.error());
    return OkStatus();
  };
  return {
      {"Pair",
       [=](Client& c, const Context& ctx) {
         return status(c.Pair(ctx, "ABC-123", "FRONT-PC", "0.1.0.5"));
       },
       "POST", "/v2/print-agent/agents/pair", false, true,
       R"({"app_version":"0.1.0.5","device_label":"FRONT-PC","pairing_code":"ABC-123"})"},
      {"Config",
       [=](Client& c, const Context& ctx) { return status(c.Config(ctx, kCreds)); }, "GET",
       "/v2/print-agent/agents/42/config", true, false, ""},
      {"Unpair", [=](Client& c, const Context& ctx) { return c.Unpair(ctx, kCreds); },
       "POST", "/v2/print-agent/agents/42/unpair", true, true, ""},
      {"Heartbeat",
       [=](Client& c, const Context& ctx) {
         return c.Heartbeat(ctx, kCreds, "0.1.0.5", "FRONT-PC", printers);
       },
       "POST", "/v2/print-agent/agents/42/heartbeat", true, false,
       R"({"app_version":"0.1.0.5","hostname":"FRONT-PC","printers":[{"printer_key":"net-3","status":"online"},{"printer_key":"usb-4","status":"error","error_message":"paper out"}]})"},
      {"HeartbeatWithoutPrinters",
       [=](Client& c, const Context& ctx) {
         return c.Heartbeat(ctx, kCreds, "0.1.0.5", "FRONT-PC", {});
       },
       "POST", "/v2/print-agent/agents/42/heartbeat", true, false,
       R"({"app_version":"0.1.0.5","hostname":"FRONT-PC","printers":[]})"},
      {"Claim",
       [=](Client& c, const Context& ctx) { return status(c.Claim(ctx, kCreds, {7, 12}, 5)); },
       "POST", "/v2/print-agent/jobs/claim", true, true, R"({"limit":5,"ready_printer_ids":[7,12]})"},
      {"History",
       [=](Client& c, const Context& ctx) { return status(c.History(ctx, kCreds, 50)); },
       "GET", "/v2/print-agent/jobs/history?limit=50", true, false, ""},
      {"Renew", [=](Client& c, const Context& ctx) { return c.Renew(ctx, kCreds, 9001); },
       "POST", "/v2/print-agent/jobs/9001/renew-lease", true, true, ""},
      {"Complete",
       [=](Client& c, const Context& ctx) { return c.Complete(ctx, kCreds, 9001); }, "POST",
       "/v2/print-agent/jobs/9001/complete", true, true, ""},
      {"Fail",
       [=](Client& c, const Context& ctx) {
         return c.Fail(ctx, kCreds, 9001, true, "  paper out\nprinter cover open \n");
       },
       "POST", "/v2/print-agent/jobs/9001/fail", true, true,
       R"({"error_message":"paper out printer cover open","retry":true})"},
  };
}

TEST_F(CloudTest, EachCallSendsItsMethodPathHeadersAndBody) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  const std::regex keyFormat("^pa_[0-9a-f]{32}$");
  std::set<std::string> keys;
  for (const CallCase& c : NineCalls()) {
    SCOPED_TRACE(c.name);
    const size_t before = server.requests().size();
    // Two calls each, so that each call is seen to take a fresh key.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(c.call(client, ctx_));
    }
    const auto all = server.requests();
    ASSERT_EQ(all.size(), before + 2);
    for (size_t i = before; i < all.size(); ++i) {
      const RecordedRequest& r = all[i];
      EXPECT_EQ(r.method, c.method);
      EXPECT_EQ(r.path, c.path);
      EXPECT_EQ(r.header("Accept"), "application/json");
      EXPECT_EQ(r.header("User-Agent"), "Calverin-Print-Agent/0.1.0.5");
      EXPECT_EQ(r.body, c.body);
      if (c.body.empty()) {
        EXPECT_FALSE(r.has("Content-Type"));
      } else {
        EXPECT_EQ(r.header("Content-Type"), "application/json");
      }
      EXPECT_EQ(r.has("X-Agent-Id"), c.auth);
      EXPECT_EQ(r.has("X-Agent-Token"), c.auth);
      if (c.auth) {
        EXPECT_EQ(r.header("X-Agent-Id"), "42");
        EXPECT_EQ(r.header("X-Agent-Token"), "tok-42");
      }
      EXPECT_EQ(r.has("Idempotency-Key"), c.key);
      if (c.key) {
        const std::string key = r.header("Idempotency-Key");
        EXPECT_TRUE(std::regex_match(key, keyFormat)) << key;
        EXPECT_TRUE(keys.insert(key).second) << "key used twice: " << key;
      }
    }
  }
}

TEST_F(CloudTest, HistoryClampsItsLimit) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "20"}, {1, "1"}, {100, "100"}, {101, "20"}, {-5, "20"}, {INT64_MAX, "20"}};
  for (const auto& [limit, sent] : cases) {
    ASSERT_TRUE(client.History(ctx_, kCreds, limit)) << limit;
    EXPECT_EQ(server.requests().back().path, "/v2/print-agent/jobs/history?limit=" + sent);
  }
}

TEST(CloudSanitize, OneLineTrimmedAndCutAt500Bytes) {
  EXPECT_EQ(internal::sanitizeError(" \n a\nb\r\n c \t\n"), "a b\r  c");
  EXPECT_EQ(internal::sanitizeError(""), "");
  EXPECT_EQ(internal::sanitizeError(std::string(600, 'x')), std::string(500, 'x'));
  // The cut counts bytes but never splits a character.
  EXPECT_EQ(internal::sanitizeError(std::string(499, 'x') + "\xE2\x82\xAC"), std::string(499, 'x'));
  EXPECT_EQ(internal::sanitizeError(std::string(497, 'x') + "\xE2\x82\xAC!"), std::string(497, 'x') + "\xE2\x82\xAC");
}

TEST_F(CloudTest, FailSendsALongMessageCut) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  ASSERT_TRUE(client.Fail(ctx_, kCreds, 5, false, std::string(600, 'e')));
  EXPECT_EQ(server.requests().back().body,
            R"({"error_message":")" + std::string(500, 'e') + R"(","retry":false})");
}

TEST_F(CloudTest, HeaderValuesCannotCarryLineBreaks) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  const model::Credentials evil{42, "tok\r\nX-Evil: 1", 0, ""};
  auto result = client.Config(ctx_, evil);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(),
            "GET \"" + server.url("/v2/print-agent/agents/42/config") +
                "\": invalid header field value for \"X-Agent-Token\"");
  EXPECT_TRUE(server.requests().empty());
}

// ---- idempotency keys ----

TEST_F(CloudTest, ExhaustedRandomSourceFailsBeforeSending) {
  TestServer server(*cert_);
  ClientOptions options = Options();
  options.random = [](std::span<unsigned char>) -> Status {
    return Err("random source exhausted");
  };
  Client client = MakeClient(server.url("/v2"), options);
  auto claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Message(), "generate idempotency key: random source exhausted");
  EXPECT_TRUE(server.requests().empty());
  // Calls without a key do not need the random source.
  EXPECT_TRUE(client.Config(ctx_, kCreds));
}

TEST(CloudIdempotencyKey, HexOfSixteenRandomBytes) {
  auto key = internal::idempotencyKey([](std::span<unsigned char> out) -> Status {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 17);
    return OkStatus();
  });
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "pa_00112233445566778899aabbccddeeff");
  auto system = internal::idempotencyKey(nullptr);
  ASSERT_TRUE(system);
  EXPECT_EQ(system->size(), 35u);
}

// ---- responses ----

TEST_F(CloudTest, DecodesRecordsExactlyAndIgnoresUnknownMembers) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  server.Respond(200, R"({"items":[{"id":9007199254740993,"printer_id":18446744073709551615,
      "payload_json":{"document":{}},"status":"claimed","surprise":[1,{"x":2}]}],
      "total":1,"lease_expires_at":"2026-01-02T03:04:05Z","next":"ignored"} trailing)");
  auto claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_TRUE(claim) << claim.error().Message();
  ASSERT_EQ(claim->items.size(), 1u);
  EXPECT_EQ(claim->items[0].id, 9007199254740993ull);
  EXPECT_EQ(claim->items[0].printerID, 18446744073709551615ull);
  EXPECT_EQ(claim->items[0].payloadJSON, R"({"document":{}})");
  EXPECT_EQ(claim->total, 1);
  EXPECT_EQ(claim->leaseExpiresAt, "2026-01-02T03:04:05Z");

  // History hands the same jobs back without their print documents.
  auto history = client.History(ctx_, kCreds, 10);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->items.size(), 1u);
  EXPECT_EQ(history->items[0].id, 9007199254740993ull);
  EXPECT_EQ(history->items[0].payloadJSON, "");

  server.Respond(200, R"({"agent":{"id":5,"name":"Front"},"agent_token":"t","token_type":"Bearer"})");
  auto pair = client.Pair(ctx_, "C", "L", "V");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->agent.id, 5u);
  EXPECT_EQ(pair->agentToken, "t");
}

// One poisoned job in a claim answer is set aside with its own error; the jobs around it
// are returned as usual.
TEST_F(CloudTest, UndecodableJobOfAClaimIsSetAsideOnItsOwn) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  const std::string good1 = R"({"id":1,"printer_id":4,"payload_json":{"document":{"blocks":[]}}})";
  const std::string good3 = R"({"id":3,"printer_id":4,"payload_json":{"document":{"blocks":[]}}})";
  struct Case {
    std::string name;
    std::string poisoned;
    std::optional<model::UndecodableJob> setAside;  // nullopt: it decodes after all
  };
  const std::vector<Case> cases = {
      {"lone surrogate", R"({"id":2,"printer_id":4,"payload_json":{"document":{"blocks":[{"text":"x\ud83c"}]}}})",
       std::nullopt},
      {"wrong type", R"({"id":2,"printer_id":4,"print_job_no":17})",
       model::UndecodableJob{2, 4, "decode print job: cannot decode number into PrintJob.print_job_no of type string"}},
      {"bad printer id", R"({"id":2,"printer_id":"four"})",
       model::UndecodableJob{2, 0, "decode print job: cannot decode string into PrintJob.printer_id of type uint64"}},
      {"number above 2^64", R"({"id":18446744073709551616})",
       model::UndecodableJob{0, 0,
                             "decode print job: cannot decode number 1.8446744073709552e+19 into PrintJob.id of type uint64"}},
      {"negative identifier", R"({"id":-1,"printer_id":4})",
       model::UndecodableJob{0, 4, "decode print job: cannot decode number -1 into PrintJob.id of type uint64"}},
      {"not an object", R"("job")",
       model::UndecodableJob{0, 0, "decode print job: cannot decode string into PrintJob of type object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Respond(200, R"({"items":[)" + good1 + "," + c.poisoned + "," + good3 +
                            R"(],"total":3,"lease_expires_at":"2026-01-02T03:04:05Z"})");
    auto claim = client.Claim(ctx_, kCreds, {4}, 5);
    ASSERT_TRUE(claim) << claim.error().Message();
    std::vector<uint64_t> ids;
    for (const auto& job : claim->items) ids.push_back(job.id);
    EXPECT_EQ(claim->total, 3);
    EXPECT_EQ(claim->leaseExpiresAt, "2026-01-02T03:04:05Z");
    if (c.setAside) {
      EXPECT_EQ(ids, (std::vector<uint64_t>{1, 3}));
      EXPECT_EQ(claim->undecodable, std::vector<model::UndecodableJob>{*c.setAside});
    } else {
      EXPECT_EQ(ids, (std::vector<uint64_t>{1, 2, 3}));
      EXPECT_TRUE(claim->undecodable.empty());
      EXPECT_EQ(claim->items[1].payloadJSON, "{\"document\":{\"blocks\":[{\"text\":\"x\xef\xbf\xbd\"}]}}");
    }
  }
}

TEST_F(CloudTest, BadSuccessBodiesFailToDecode) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty", "", "decode Calverin API response: unexpected end of JSON input"},
      {"truncated", R"({"items":[{"id":1},)", "decode Calverin API response: unexpected end of JSON input"},
      {"not JSON", "<html>maintenance</html>", "decode Calverin API response: invalid JSON"},
      {"wrong type", R"({"total":"many"})",
       "cannot decode string into ClaimResult.total of type int64"},
      {"items not a list", R"({"items":{"id":1}})",
       "cannot decode object into ClaimResult.items of type list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Respond(200, c.body);
    auto claim = client.Claim(ctx_, kCreds, {1}, 1);
    ASSERT_FALSE(claim);
    EXPECT_THAT(claim.error().Message(), StartsWith("decode Calverin API response: "));
    EXPECT_THAT(claim.error().Message(), HasSubstr(c.error));
  }
  // Even calls whose answer is not used need one.
  server.Respond(200, "");
  for (auto status : {client.Complete(ctx_, kCreds, 1), client.Renew(ctx_, kCreds, 1),
                      client.Fail(ctx_, kCreds, 1, true, "x"),
                      client.Heartbeat(ctx_, kCreds, "v", "h", {})}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(),
              "decode Calverin API response: unexpected end of JSON input");
  }
  server.Respond(200, "[1,2]");
  auto heartbeat = client.Heartbeat(ctx_, kCreds, "v", "h", {});
  ASSERT_FALSE(heartbeat);
  EXPECT_EQ(heartbeat.error().Message(),
            "decode Calverin API response: cannot decode array into heartbeatResponse of type "
            "object");
}

TEST_F(CloudTest, NoContentIsSuccessWithEmptyRecords) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  server.Handle([](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
    res.set_content("{\"total\":9}", "application/json");
  });
  auto claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_EQ(*claim, model::ClaimResult{});
  auto pair = client.Pair(ctx_, "C", "L", "V");
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(*pair, model::PairResult{});
  EXPECT_TRUE(client.Complete(ctx_, kCreds, 1));
  EXPECT_TRUE(client.Unpair(ctx_, kCreds));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(CloudTest, UnpairDoesNotReadTheBody) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  server.Respond(200, std::string(5 << 20, '<'), "text/html");
  EXPECT_TRUE(client.Unpair(ctx_, kCreds));
  // The connection it left behind is not reused by mistake.
  server.Respond(200, "{}");
  EXPECT_TRUE(client.Config(ctx_, kCreds));
}

TEST_F(CloudTest, ErrorStatusesBecomeAPIErrors) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string code, text, requestID;
  };
  const std::vector<Case> cases = {
      {500, R"({"code":"X","message":"Y","request_id":"req-1","extra":true})", "X: Y", "X", "Y",
       "req-1"},
      {401, R"({"CODE":"agent_revoked","Message":"agent token revoked"})",
       "agent_revoked: agent token revoked", "agent_revoked", "agent token revoked", ""},
      {409, R"({"message":"lease lost"})", "Calverin API returned HTTP 409", "", "lease lost", ""},
      {502, "", "Calverin API returned HTTP 502", "", "", ""},
      {503, "<html><body>Service Unavailable</body></html>", "Calverin API returned HTTP 503", "",
       "", ""},
      {500, R"({"code":7,"message":"typed wrong"})", "Calverin API returned HTTP 500", "",
       "typed wrong", ""},
      {400, R"({"code":"bad","message":"cut)", "Calverin API returned HTTP 400", "", "", ""},
      {300, R"({"code":"multiple"})", "multiple: ", "multiple", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    server.Respond(c.status, c.body);
    auto result = client.Claim(ctx_, kCreds, {1}, 1);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), c.message);
    const APIError* api = As<APIError>(result.error());
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->code, c.code);
    EXPECT_EQ(api->message, c.text);
    EXPECT_EQ(api->requestID, c.requestID);
    // Only 401 and 403 to a call with credentials say the cloud no longer accepts them.
    EXPECT_EQ(Is(result.error(), engine::ErrCredentialsRefused()), c.status == 401) << c.status;
  }
  server.Respond(403, R"({"code":"forbidden","message":"an agent may only use its own endpoints"})");
  EXPECT_TRUE(Is(client.Config(ctx_, kCreds).error(), engine::ErrCredentialsRefused()));
  // A pairing code the cloud refuses is not a refusal of credentials.
  server.Respond(401, R"({"code":"invalid_pairing_code","message":"pairing code is unknown"})");
  auto pair = client.Pair(ctx_, "ABCD-1234", "till", "0.1.0.5");
  ASSERT_FALSE(pair);
  EXPECT_FALSE(Is(pair.error(), engine::ErrCredentialsRefused()));
}

TEST_F(CloudTest, ResponsesOverTheCapAreCut) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  // A valid document just over 4 MiB: cut, so it no longer decodes.
  const std::string big = R"({"items":[],"lease_expires_at":")" + std::string(kMaxResponseBytes, 'a') + "\"}";
  server.Respond(200, big);
  auto claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Message(), "decode Calverin API response: unexpected end of JSON input");

  // A value that ends inside the cap decodes, whatever follows it.
  server.Respond(200, R"({"total":3})" + std::string(kMaxResponseBytes + 10, ' '));
  claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_EQ(claim->total, 3);

  server.Respond(500, std::string(6 << 20, 'x'), "text/plain");
  claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Message(), "Calverin API returned HTTP 500");
}

TEST_F(CloudTest, CompressedResponsesAreCappedAfterDecompression) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  // httplib compresses with gzip when the client offers it.
  const std::string big = R"({"lease_expires_at":")" + std::string(5 << 20, 'a') + "\"}";
  server.Respond(200, big);
  auto claim = client.Claim(ctx_, kCreds, {1}, 1);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().Message(), "decode Calverin API response: unexpected end of JSON input");
  EXPECT_THAT(server.requests().back().header("Accept-Encoding"), HasSubstr("gzip"));
}

// ---- redirects ----

TEST_F(CloudTest, RedirectsToTheSameHostAreFollowed) {
  TestServer api(*cert_);
  TestServer other(*cert_);  // same host name, another port
  Client client = MakeClient(api.url("/v2"));
  const std::string target = other.url("/v2/moved");
  int step = 0;
  api.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (step++ == 0) {
      res.status = 307;
      res.set_header("Location", "/v2/again");  // relative, same server
    } else {
      res.status = 308;
      res.set_header("Location", target);
    }
  });
  other.Respond(200, R"({"total":4})");
  auto claim = client.Claim(ctx_, kCreds, {3}, 2);
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_EQ(claim->total, 4);

  // 307 and 308 repeat the request as it was, key included.
  const auto first = api.requests();
  const auto last = other.requests();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(first[1].path, "/v2/again");
  EXPECT_EQ(last[0].path, "/v2/moved");
  for (const RecordedRequest& r : {first[1], last[0]}) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, R"({"limit":2,"ready_printer_ids":[3]})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("Idempotency-Key"), first[0].header("Idempotency-Key"));
    EXPECT_EQ(r.header("X-Agent-Token"), "tok-42");
  }
}

TEST_F(CloudTest, SeeOtherTurnsIntoAGetWithoutBody) {
  for (int status : {301, 302, 303}) {
    SCOPED_TRACE(status);
    TestServer server(*cert_);
    Client client = MakeClient(server.url("/v2"));
    server.Handle([status](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v2/print-agent/jobs/claim") {
        res.status = status;
        res.set_header("Location", "/v2/result");
      } else {
        res.set_content(R"({"total":1})", "application/json");
      }
    });
    auto claim = client.Claim(ctx_, kCreds, {3}, 2);
    ASSERT_TRUE(claim) << claim.error().Message();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/v2/result");
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].has("Content-Type"));
  }
}

TEST_F(CloudTest, RedirectsLeavingTheOriginAreRefused) {
  TestServer api(*cert_);
  TestServer elsewhere(*cert_);
  Client client = MakeClient(api.url("/v2"));
  struct Case {
    std::string name;
    std::function<std::string(int hop)> location;  // Location of the hop-th response
    std::string refused;                           // the target named in the error
    size_t apiRequests;
  };
  const std::string plain = "http://127.0.0.1:" + std::to_string(api.port()) + "/v2/x";
  const std::string otherHost = elsewhere.url("/v2/x", "localhost");
  const std::vector<Case> cases = {
      {"plain http", [&](int) { return plain; }, plain, 1},
      {"other host", [&](int) { return otherHost; }, otherHost, 1},
      {"third redirect", [&](int hop) { return "/v2/hop" + std::to_string(hop + 1); },
       api.url("/v2/hop3"), 3},
      {"loop", [&](int) { return "/v2/print-agent/jobs/claim"; },
       api.url("/v2/print-agent/jobs/claim"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = api.requests().size();
    std::atomic<int> hop{0};
    api.Handle([&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", c.location(hop++));
    });
    auto claim = client.Claim(ctx_, kCreds, {1}, 1);
    ASSERT_FALSE(claim);
    EXPECT_TRUE(Is(claim.error(), ErrRedirectRefused()));
    EXPECT_EQ(claim.error().Message(),
              "POST \"" + c.refused + "\": API redirect left the approved Calverin origin");
    EXPECT_EQ(api.requests().size() - before, c.apiRequests);
  }
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(CloudTest, UnusableRedirects) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  // Without a Location there is nowhere to go: the status stands as an error.
  server.Respond(302, "");
  auto result = client.Config(ctx_, kCreds);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "Calverin API returned HTTP 302");

  // A target that does not parse cannot be shown to stay at home.
  server.Handle([](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "https://[::1");
  });
  result = client.Config(ctx_, kCreds);
  ASSERT_FALSE(result);
  EXPECT_TRUE(Is(result.error(), ErrRedirectRefused()));
  EXPECT_EQ(server.requests().size(), 2u);
}

// ---- time limits and cancellation ----

TEST_F(CloudTest, StallAfterHeadersEndsAtTheExchangeLimit) {
  TestServer server(*cert_);
  ClientOptions options = Options();
  options.exchangeTimeout = 600ms;
  Client client = MakeClient(server.url("/v2"), options);
  server.Handle([&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write("{\"items\":", 9);
                               server.Sleep(10s);
                               return false;
                             });
  });
  const auto start = std::chrono::steady_clock::now();
  auto config = client.Config(ctx_, kCreds);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(config);
  EXPECT_TRUE(IsDeadlineExceeded(config.error()));
  EXPECT_EQ(config.error().Message(),
            "GET \"" + server.url("/v2/print-agent/agents/42/config") +
                "\": exchange exceeded its time limit of 600ms");
  EXPECT_GE(took, 600ms);
  EXPECT_LT(took, 9s);  // well before the server would have gone on
}

TEST_F(CloudTest, SlowHeadersEndAtTheResponseHeaderLimit) {
  TestServer server(*cert_);
  ClientOptions options = Options();
  options.responseHeaderTimeout = 300ms;
  Client client = MakeClient(server.url("/v2"), options);
  server.Handle([&](const httplib::Request&, httplib::Response& res) {
    server.Sleep(10s);
    res.set_content("{}", "application/json");
  });
  auto config = client.Config(ctx_, kCreds);
  ASSERT_FALSE(config);
  EXPECT_TRUE(IsDeadlineExceeded(config.error()));
  EXPECT_THAT(config.error().Message(),
              HasSubstr("\": no response headers within 300ms of sending the request"));
}

TEST_F(CloudTest, CancellingTheContextAbortsAtOnce) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  std::atomic<bool> arrived{false};
  server.Handle([&](const httplib::Request&, httplib::Response& res) {
    arrived = true;
    server.Sleep(10s);
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([&, cancel = cancel] {
    while (!arrived) std::this_thread::sleep_for(1ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto status = client.Complete(ctx, kCreds, 3);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsCancelled(status.error()));
  EXPECT_EQ(status.error().Message(),
            "POST \"" + server.url("/v2/print-agent/jobs/3/complete") + "\": context canceled");
  EXPECT_LT(took, 5s);  // not the 15 s header limit

  // An already cancelled context sends nothing.
  const size_t before = server.requests().size();
  EXPECT_TRUE(IsCancelled(client.Config(ctx, kCreds).error()));
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(CloudTest, ContextDeadlineEndsTheExchange) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  server.Handle([&](const httplib::Request&, httplib::Response&) { server.Sleep(10s); });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  auto status = client.Unpair(ctx, kCreds);
  ASSERT_FALSE(status);
  EXPECT_TRUE(IsDeadlineExceeded(status.error()));
  EXPECT_THAT(status.error().Message(), HasSubstr("\": context deadline exceeded"));
}

// ---- TLS ----

TEST_F(CloudTest, CertificateFailures) {
  calverin::testing::TestCA stranger(dir_->path(), "stranger");
  struct Case {
    std::string name;
    calverin::testing::ServerCertFiles cert;
    std::string error;
  };
  calverin::testing::ServerCertOptions expired;
  expired.notBeforeDays = -10;
  expired.notAfterDays = -1;
  calverin::testing::ServerCertOptions otherName;
  otherName.dnsNames = {"api.elsewhere.test"};
  otherName.ipAddresses = {};
  const std::vector<Case> cases = {
      {"expired", ca_->Issue("expired", expired), "certificate has expired"},
      {"wrong host", ca_->Issue("other-name", otherName),
       "no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"unknown CA", stranger.Issue("stranger"), "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.cert);
    Client client = MakeClient(server.url("/v2"));
    auto config = client.Config(ctx_, kCreds);
    ASSERT_FALSE(config);
    EXPECT_THAT(config.error().Message(),
                StartsWith("GET \"" + server.url("/v2/print-agent/agents/42/config") + "\": "));
    EXPECT_THAT(config.error().Message(), HasSubstr(c.error));
    EXPECT_TRUE(server.requests().empty());
  }
}

// ---- proxies ----

TEST_F(CloudTest, RefusingProxyGivesAClearError) {
  // A port that was just listening and is closed again.
  int closedPort = 0;
  {
    httplib::Server probe;
    closedPort = probe.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { probe.listen_after_bind(); });
    while (!probe.is_running()) std::this_thread::sleep_for(1ms);
    probe.stop();
    listener.join();
  }
  ASSERT_GT(closedPort, 0);
  const std::string proxy = "http://agent:s3cret@127.0.0.1:" + std::to_string(closedPort);
  for (const char* name : {"HTTPS_PROXY", "https_proxy"}) {
    SCOPED_TRACE(name);
    ClientOptions options = Options();
    options.lookupEnv = [&](std::string_view n) -> std::optional<std::string> {
      if (n == name) return proxy;
      return std::nullopt;
    };
    Client client = MakeClient("https://api.calverin.test/v2", options);
    auto config = client.Config(ctx_, kCreds);
    ASSERT_FALSE(config);
    const std::string message = config.error().Message();
    EXPECT_THAT(message, StartsWith("GET \"https://api.calverin.test/v2/print-agent/agents/42/config\": "
                                    "proxy http://127.0.0.1:" +
                                    std::to_string(closedPort) + ": "));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("s3cret")));
  }
}

TEST_F(CloudTest, NoProxyAndLoopbackGoDirect) {
  TestServer server(*cert_);
  ClientOptions options = Options();
  options.lookupEnv = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HTTPS_PROXY") return "http://127.0.0.1:1";
    return std::nullopt;
  };
  Client client = MakeClient(server.url("/v2"), options);
  EXPECT_TRUE(client.Config(ctx_, kCreds));
}

// ---- connections ----

TEST_F(CloudTest, ConnectionsAreReusedUntilIdleTooLong) {
  TestServer server(*cert_);
  ClientOptions options = Options();
  options.idleConnTimeout = 150ms;
  Client client = MakeClient(server.url("/v2"), options);
  ASSERT_TRUE(client.Config(ctx_, kCreds));
  ASSERT_TRUE(client.Heartbeat(ctx_, kCreds, "v", "h", {}));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(client.Config(ctx_, kCreds));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].remotePort, requests[1].remotePort);
  EXPECT_NE(requests[1].remotePort, requests[2].remotePort);
}

TEST_F(CloudTest, ConcurrentCallsShareTheClient) {
  TestServer server(*cert_);
  Client client = MakeClient(server.url("/v2"));
  server.Respond(200, R"({"total":2})");
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    // Four at a time: the test server's listen backlog is five.
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, copy = client]() mutable {
        for (int i = 0; i < 12; ++i) {
          auto history = copy.History(Context::Background(), kCreds, 5);
          if (!history || history->total != 2) {
            ++failures;
            ADD_FAILURE() << (history ? "wrong total" : history.error().Message());
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(server.requests().size(), 48u);
  std::set<int> ports;
  for (const auto& r : server.requests()) ports.insert(r.remotePort);
  EXPECT_LE(ports.size(), 8u);  // connections came back to the pool and were reused
}

}  // namespace
}  // namespace calverin::cloud
