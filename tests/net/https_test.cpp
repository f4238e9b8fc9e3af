// The HTTPS engine against a loopback TLS server: the one trust path, the redirect hook,
// and bodies streamed under a no-progress limit.
#include "net/https.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/test_server.h"

namespace calverin::net {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using calverin::testing::TestServer;

// Members initialise in declaration order, and the first three build on each other: the CA is set
// up with the directory's path and issues the server's certificate. Keep that order; destruction
// runs in reverse, so the server is gone before the CA and the directory.
class HttpsTest : public ::testing::Test {
 protected:
  // Throws because fatal ASSERT macros need a void function; GoogleTest reports the exception as a
  // failure of the running test.
  std::shared_ptr<HttpsClient> Client(HttpsOptions options) {
    auto client = HttpsClient::Create(std::move(options));
    if (!client) throw std::runtime_error(client.error().Message());
    return *client;
  }
  HttpsOptions Trusting() {
    HttpsOptions options;
    options.extraCAFile = ca_.caFile().string();
    return options;
  }
  Request Get(const std::string& path) {
    Request request;
    request.url = server_.url(path);
    return request;
  }

  calverin::testing::TempDir dir_;
  calverin::testing::TestCA ca_{dir_.path(), "https"};
  TestServer server_{ca_.Issue("server")};
  Context ctx_ = Context::Background();
};

TEST_F(HttpsTest, TrustIsTheSystemStorePlusTheExtraCA) {
  server_.Respond(200, "hello", "text/plain");

  // The system store alone does not know the test CA: nothing is sent.
  auto stranger = Client({})->Do(ctx_, Get("/a"));
  ASSERT_FALSE(stranger);
  EXPECT_THAT(stranger.error().Message(), StartsWith("GET \"" + server_.url("/a") + "\": "));
  EXPECT_THAT(stranger.error().Message(), HasSubstr("unable to get local issuer certificate"));
  EXPECT_TRUE(server_.requests().empty());

  // With the extra CA, and on every new connection of the same client.
  auto client = Client(Trusting());
  for (int i = 0; i < 3; ++i) {
    Request request = Get("/b");
    // Closing after each response forces a fresh TLS handshake, so the trust setup is exercised
    // three times; a connection kept alive would test it once. The differing remote ports below
    // confirm it.
    request.headers.emplace_back("Connection", "close");
    auto response = client->Do(ctx_, request);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
  }
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].remotePort, requests[2].remotePort);
}

TEST_F(HttpsTest, ExtraCAFileMustHoldCertificates) {
  const std::string empty = (dir_.path() / "empty.pem").string();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Create reads it.
  std::ofstream(empty) << "not a certificate\n";
  const struct {
    std::string file;
    std::string error;
  } cases[] = {
      {(dir_.path() / "absent.pem").string(),
       fmt::format("read extra CA file {}: open {}: No such file or directory",
                   Quote((dir_.path() / "absent.pem").string()), (dir_.path() / "absent.pem").string())},
      {empty, fmt::format("read extra CA file {}: no certificates found", Quote(empty))},
  };
  for (const auto& c : cases) {
    HttpsOptions options;
    options.extraCAFile = c.file;
    // A bad CA file fails when the client is created, before a request could go out. The two rows
    // separate an absent file from a readable one that holds no certificate.
    auto client = HttpsClient::Create(options);
    ASSERT_FALSE(client) << c.file;
    EXPECT_EQ(client.error().Message(), c.error);
  }
}

TEST_F(HttpsTest, RedirectHookDecidesOnEveryTarget) {
  server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/start") {
      res.status = 302;
      res.set_header("Location", "/next");  // relative: resolved against the request
    } else if (req.path == "/next") {
      res.status = 307;
      res.set_header("Location", server_.url("/end", "localhost"));
    } else {
      res.set_content("arrived", "text/plain");
    }
  });
  std::vector<Redirect> seen;
  HttpsOptions options = Trusting();
  // The hook captures seen by reference, so seen is declared before the client and outlives it. An
  // error returned here stops the exchange; OkStatus lets the next request go.
  options.redirect = [&](const Context&, const Redirect& redirect) -> Status {
    seen.push_back(redirect);
    if (redirect.target.find("localhost") != std::string::npos) return Err("host not allowed");
    return OkStatus();
  };
  auto client = Client(options);

  // Refused: the exchange ends naming the target, and nothing is sent there.
  auto refused = client->Do(ctx_, Get("/start"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            fmt::format("GET \"{}\": host not allowed", server_.url("/end", "localhost")));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, server_.url("/next"));
  EXPECT_EQ(seen[0].status, 302);
  // The count includes the request just answered: 1 after /start, 2 after /next. The server having
  // recorded two as well shows that /end was not requested.
  EXPECT_EQ(seen[0].requestsSoFar, 1);
  EXPECT_EQ(seen[1].requestsSoFar, 2);
  EXPECT_EQ(server_.requests().size(), 2u);

  // Accepted: followed to the end.
  seen.clear();
  options.redirect = [&](const Context&, const Redirect& redirect) -> Status {
    seen.push_back(redirect);
    return OkStatus();
  };
  auto accepted = Client(options)->Do(ctx_, Get("/start"));
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->status, 200);
  EXPECT_EQ(accepted->body, "arrived");
  EXPECT_EQ(seen.size(), 2u);

  // Without a hook, a redirect is the response.
  auto unfollowed = Client(Trusting())->Do(ctx_, Get("/start"));
  ASSERT_TRUE(unfollowed) << unfollowed.error().Message();
  EXPECT_EQ(unfollowed->status, 302);
}

TEST_F(HttpsTest, StreamedBodyIsCutOnlyWhenItStalls) {
  // 64 chunks, 20 ms apart: well over the stall limit in all, never near it between two.
  server_.Handle([&](const httplib::Request& req, httplib::Response& res) {
    const bool stall = req.path == "/stall";
    res.set_chunked_content_provider("application/octet-stream",
                                     [&, stall](size_t offset, httplib::DataSink& sink) {
      // Offsets advance by 1024 per call, so the body ends after 64 chunks, at 65536. At 20 ms
      // each that takes at least 1.28 s, more than three times the 400 ms stall limit.
      if (offset >= 64 * 1024) {
        sink.done();
        return true;
      }
      // On /stall the 10 s pause comes at offset 32768, once 32 chunks are out, which is why the
      // client holds 32 * 1024 bytes when it gives up.
      server_.Sleep(stall && offset == 32 * 1024 ? 10s : 20ms);
      sink.write(std::string(1024, 'x').data(), 1024);
      return true;
    });
  });
  auto client = Client(Trusting());
  Request request = Get("/steady");
  // Resetting the exchange limit leaves the stall limit to decide the outcome.
  request.limits.exchange = {};
  request.limits.stall = 400ms;
  size_t received = 0;
  request.sink = [&](std::string_view chunk) -> Status {
    received += chunk.size();
    return OkStatus();
  };
  auto steady = client->Do(ctx_, request);
  ASSERT_TRUE(steady) << steady.error().Message();
  EXPECT_EQ(received, 64u * 1024);
  // With a sink set, the data goes to the sink and the response body stays empty.
  EXPECT_TRUE(steady->body.empty());

  // The sink still adds to received, so the count must restart before the request is reused.
  received = 0;
  request.url = server_.url("/stall");
  auto stalled = client->Do(ctx_, request);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(IsDeadlineExceeded(stalled.error()));
  EXPECT_EQ(stalled.error().Message(),
            fmt::format("GET \"{}\": no data received for 400ms while reading the body", request.url));
  EXPECT_EQ(received, 32u * 1024);

  // The sink's own error ends the exchange as it is.
  request.url = server_.url("/steady");
  request.sink = [](std::string_view) -> Status { return Err("disk full"); };
  auto refused = client->Do(ctx_, request);
  ASSERT_FALSE(refused);
  // Unlike the other failed exchanges here, this message has no GET prefix, so a caller can
  // compare it directly with what its sink returned.
  EXPECT_EQ(refused.error().Message(), "disk full");
}

}  // namespace
}  // namespace calverin::net
