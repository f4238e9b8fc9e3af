// Schannel's trust under Wine, against TLS peers outside it: tls_peers_windows.sh makes a
// CA that the client is told about, a stranger CA, and HTTPS peers (Python) with
// certificates from them, and hands their ports and CA files over in the environment.
#include "net/https.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "core/strings.h"
#include "support/temp_dir.h"

namespace calverin::net {
namespace {

using ::testing::StartsWith;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class SchannelTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = Env("CALVERIN_TLS_PEER_PORT");
    otherNamePort_ = Env("CALVERIN_TLS_PEER_OTHER_NAME_PORT");
    ca_ = Env("CALVERIN_TLS_PEER_CA");
    strangerCA_ = Env("CALVERIN_TLS_PEER_STRANGER_CA");
    if (port_.empty() || otherNamePort_.empty() || ca_.empty() || strangerCA_.empty()) {
      GTEST_SKIP() << "needs the TLS peers that tests/net/tls_peers_windows.sh starts (ctest: net_tls_peers)";
    }
  }

  Result<Response> Get(const std::string& extraCA, const std::string& url) {
    HttpsOptions options;
    options.extraCAFile = extraCA;
    auto client = HttpsClient::Create(options);
    if (!client) return Err(client.error());
    Request request;
    request.url = url;
    return (*client)->Do(Context::Background(), request);
  }

  std::string port_, otherNamePort_, ca_, strangerCA_;
};

TEST_F(SchannelTrust, TheExtraCAIsTrustedOnEveryConnection) {
  HttpsOptions options;
  options.extraCAFile = ca_;
  auto client = HttpsClient::Create(options);
  ASSERT_TRUE(client) << client.error().Message();
  // The peer answers in HTTP/1.0 and closes: every request is a new connection, the later
  // ones on a resumed TLS session, and each is checked before anything is sent.
  for (const std::string host : {"127.0.0.1", "localhost", "127.0.0.1"}) {
    Request request;
    request.url = fmt::format("https://{}:{}/", host, port_);
    auto response = (*client)->Do(Context::Background(), request);
    ASSERT_TRUE(response) << response.error().Message();
    EXPECT_EQ(response->status, 200);
  }
}

// A signature whose r or s has fewer than 32 bytes is valid DER, and Windows accepts it;
// Wine's chain engine refuses it. The simulator and the other peers therefore sign their
// certificates until the signature is full length; this case shows why.
TEST_F(SchannelTrust, AShortSignatureIntegerIsAValidSignature) {
  const std::string shortPort = Env("CALVERIN_TLS_PEER_SHORT_SIGNATURE_PORT");
  if (shortPort.empty()) GTEST_SKIP() << "needs the short-signature peer of tests/net/tls_peers_windows.sh";
  const std::string url = fmt::format("https://127.0.0.1:{}/", shortPort);
  auto response = Get(ca_, url);
  if (!response && response.error().Message() ==
                       fmt::format("GET \"{}\": server certificate: issued by an untrusted authority", url)) {
    GTEST_SKIP() << "Wine's certificate chain engine refuses an ECDSA signature whose r or s is "
                    "shorter than 32 bytes (valid DER, accepted by Windows)";
  }
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);
}

TEST_F(SchannelTrust, RefusesWhatTheTrustDoesNotCover) {
  const struct {
    const char* what;
    std::string extraCA;
    std::string url;
    std::string why;
  } cases[] = {
      {"the system store alone", "", fmt::format("https://127.0.0.1:{}/", port_), "issued by an untrusted authority"},
      {"another extra CA", strangerCA_, fmt::format("https://localhost:{}/", port_),
       "issued by an untrusted authority"},
      {"a name the certificate lacks", ca_, fmt::format("https://localhost:{}/", otherNamePort_),
       "issued for another host name"},
      {"an address the certificate lacks", ca_, fmt::format("https://127.0.0.1:{}/", otherNamePort_),
       "issued for another host name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto response = Get(c.extraCA, c.url);
    ASSERT_FALSE(response) << response->status;
    EXPECT_EQ(response.error().Message(), fmt::format("GET \"{}\": server certificate: {}", c.url, c.why));
  }
}

TEST(SchannelTrustFile, ABundleWithoutCertificatesIsRefused) {
  calverin::testing::TempDir dir;
  const std::string empty = (dir.path() / "empty.pem").string();
  std::ofstream(empty) << "not a certificate\n-----BEGIN CERTIFICATE-----\nbm90IERFUg==\n-----END CERTIFICATE-----\n";
  HttpsOptions options;
  options.extraCAFile = empty;
  auto client = HttpsClient::Create(options);
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().Message(), fmt::format("read extra CA file {}: no certificates found", Quote(empty)));

  options.extraCAFile = (dir.path() / "missing.pem").string();
  client = HttpsClient::Create(options);
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().Message(),
              StartsWith(fmt::format("read extra CA file {}: open ", Quote(options.extraCAFile))));
}

}  // namespace
}  // namespace calverin::net
