#include "render/fetch.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "render/fetch_url.h"
#include "render/image_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace calverin::render {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using net::IsPublicIP;
using net::ParseIP;

IPAddress IP(const char* text) {
  auto ip = ParseIP(text);
  if (!ip) throw std::invalid_argument(text);
  return *ip;
}

// Answers from a table; successive lookups of a name take successive answers (the last
// one repeats), which is how a name that changes between checks is played.
class FakeResolver final : public Resolver {
 public:
  void Set(const std::string& host, std::vector<std::vector<IPAddress>> answers) {
    std::lock_guard lock(mu_);
    answers_[host] = std::move(answers);
  }
  int Lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  Result<std::vector<IPAddress>> LookupIP(const Context& ctx, std::string_view host) override {
    RETURN_IF_ERROR(ctx.Check());
    std::lock_guard lock(mu_);
    ++lookups_;
    auto it = answers_.find(std::string(host));
    if (it == answers_.end()) return Err(fmt::format("lookup {}: no such host", host));
    auto& list = it->second;
    std::vector<IPAddress> answer = list.front();
    if (list.size() > 1) list.erase(list.begin());
    return answer;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::vector<IPAddress>>> answers_;
  int lookups_ = 0;
};

// The URL check, with the production address rule and a resolver that never reaches a
// network: syntax refusals must not even look the name up.
TEST(ValidateRemoteURLTest, RefusesEverythingButPublicHTTPS) {
  const std::string notPublic = "only public HTTPS image URLs are allowed";
  const std::string privateAddr = "private image address is not allowed";
  const struct {
    const char* url;
    std::string error;  // empty: allowed
    bool looksUp;
  } cases[] = {
      {"https://public.test/logo.png", "", true},
      {"HTTPS://Public.TEST:8443/logo.png?v=2", "", true},
      {"https://100.64.0.1/logo.png", "", false},
      {"http://public.test/logo.png", notPublic, false},
      {"ftp://public.test/logo.png", notPublic, false},
      {"javascript:alert(1)", notPublic, false},
      {"https://user@public.test/logo.png", notPublic, false},
      {"https://user:secret@public.test/logo.png", notPublic, false},
      {"https://@public.test/logo.png", notPublic, false},
      {"https://public.test\\@evil.test/logo.png", notPublic, false},
      {"https:///logo.png", notPublic, false},
      {"https://", notPublic, false},
      {"https:public.test/logo.png", notPublic, false},
      {"/images/logo.png", notPublic, false},
      {"logo.png", notPublic, false},
      {"https://127.0.0.1/logo.png", privateAddr, false},
      {"https://[::1]/logo.png", privateAddr, false},
      {"https://2130706433/logo.png", privateAddr, false},
      {"https://0177.0.0.1/logo.png", privateAddr, false},
      {"https://0x7f.1/logo.png", privateAddr, false},
      {"https://[::ffff:127.0.0.1]/logo.png", privateAddr, false},
      {"https://[::ffff:7f00:1]/logo.png", privateAddr, false},
      {"https://[::127.0.0.1]/logo.png", privateAddr, false},
      {"https://[64:ff9b::a00:1]/logo.png", privateAddr, false},
      {"https://[2002:c0a8:10a::1]/logo.png", privateAddr, false},
      {"https://[2001:0:4136:e378:8000:63bf:f5ff:fffe]/logo.png", privateAddr, false},
      {"https://[fe80::1%25eth0]/logo.png", privateAddr, false},
      {"https://169.254.169.254/latest/meta-data", privateAddr, false},
      {"https://internal.test/logo.png", privateAddr, true},
      {"https://mixed.test/logo.png", privateAddr, true},
      {"https://unknown.test/logo.png", "lookup unknown.test: no such host", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    FakeResolver resolver;
    resolver.Set("public.test", {{IP("203.0.113.7"), IP("2001:db8::7")}});
    resolver.Set("internal.test", {{IP("192.168.1.10")}});
    resolver.Set("mixed.test", {{IP("203.0.113.7"), IP("10.0.0.5")}});
    auto url = internal::parseImageURL(c.url);
    ASSERT_TRUE(url.has_value()) << url.error().Message();
    auto status = internal::validateRemoteURL(Context::Background(), *url, resolver, IsPublicIP);
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Message();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Message(), c.error);
    }
    EXPECT_EQ(resolver.Lookups() > 0, c.looksUp);
  }
}

TEST(ValidateRemoteURLTest, ParseErrorsNameTheURL) {
  auto url = internal::parseImageURL("https://pub lic.test/logo.png");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error().Message(), "parse \"https://pub lic.test/logo.png\": bad hostname");
}

TEST(SecureImageFetcherTest, RefusesANameThatResolvesToThisMachine) {
  // The production fetcher, system resolver and address rule included, refuses a name
  // that resolves to this machine.
  auto fetcher = SecureImageFetcher::Create();
  ASSERT_TRUE(fetcher.has_value()) << fetcher.error().Message();
  auto img = (*fetcher)->Fetch(Context::Background(), "https://localhost/logo.png");
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), "private image address is not allowed");
}

// A loopback HTTPS server standing in for public hosts. The fake resolver sends the
// test's host names to 127.0.0.1, and the fetcher's address rule admits 127.0.0.1 (and
// nothing else that IsPublicIP refuses).
class ImageServer {
 public:
  ImageServer() : ca_(dir_.path(), "images") {
    testing::ServerCertOptions options;
    options.dnsNames = {"public.test", "cdn.test", "internal.test", "localhost"};
    const auto cert = ca_.Issue("server", options);
    server_ = std::make_unique<httplib::SSLServer>(cert.certFile.c_str(), cert.keyFile.c_str());
    server_->set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++requests;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  ~ImageServer() {
    stopping = true;
    server_->stop();
    thread_.join();
  }

  httplib::SSLServer& http() { return *server_; }
  std::string URL(const std::string& host, const std::string& path) const {
    return fmt::format("https://{}:{}{}", host, port_, path);
  }
  std::string caFile() const { return ca_.caFile().string(); }
  int port() const { return port_; }

  // Sleeps in small steps until the server stops or the time is up.
  void Linger(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!stopping && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  }

  std::atomic<int> requests{0};
  std::atomic<bool> stopping{false};

 private:
  calverin::testing::TempDir dir_;
  calverin::testing::TestCA ca_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
};

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const RgbaImage picture = testing::Quadrants(40, 24);
    Serve("/logo.png", testing::MakePNG(picture, testing::PngKind::kRGBA));
    Serve("/photo.jpg", testing::MakeJPEG(picture, testing::JpegKind::kRGB));
    Serve("/scan.tiff", testing::MakeTIFF(picture, testing::TiffKind::kRGB));
    Serve("/exact-cap.png", testing::LargeGrayPNG(4000, 4000));
    Serve("/over-cap.png", testing::PngHeaderOnly(4001, 4000));
    Serve("/picture.gif", "GIF89a\x01\x00\x01\x00\x80\x00\x00");
    const std::string png = testing::MakePNG(picture, testing::PngKind::kRGB);
    const std::string jpeg = testing::MakeJPEG(picture, testing::JpegKind::kRGB);
    const std::string tiff = testing::MakeTIFF(picture, testing::TiffKind::kPalette);
    Serve("/cut.png", png.substr(0, png.size() - 20));
    Serve("/cut.jpg", jpeg.substr(0, jpeg.size() - 20));
    Serve("/cut.tiff", tiff.substr(0, tiff.size() - 20));

    auto& http = server_.http();
    http.Get(R"(/chain/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_redirect("/logo.png");
        return;
      }
      // Alternate hosts, so each redirect target goes through the URL check anew.
      res.set_redirect(server_.URL(left % 2 ? "cdn.test" : "public.test", fmt::format("/chain/{}", left - 1)));
    });
    http.Get("/to-internal", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.URL("internal.test", "/logo.png"));
    });
    http.Get("/to-internal-signed", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(server_.URL("internal.test", "/logo.png?X-Signature=s3cr3t"));
    });
    http.Get("/to-loopback", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("https://127.0.0.2:{}/logo.png", server_.port()));
    });
    http.Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(fmt::format("http://public.test:{}/logo.png", server_.port()));
    });
    http.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("no picture here", "text/plain");
    });
    http.Get(R"(/body/(\d+)/(length|chunked))", [](const httplib::Request& req, httplib::Response& res) {
      const size_t size = std::stoul(req.matches[1]);
      auto body = std::make_shared<std::string>(size, 'x');
      if (req.matches[2] == "length") {
        res.set_content(*body, "image/png");
        return;
      }
      res.set_chunked_content_provider("image/png", [body](size_t offset, httplib::DataSink& sink) {
        const size_t n = std::min<size_t>(64 * 1024, body->size() - offset);
        if (n > 0) sink.write(body->data() + offset, n);
        if (offset + n == body->size()) sink.done();
        return true;
      });
    });
    http.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("image/png", [this](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("\x89PNG\r\n\x1A\n", 8);
          bodyStarted.set_value();
          return true;
        }
        server_.Linger(5000ms);
        sink.done();
        return true;
      });
    });
    http.Get("/slow-headers", [this](const httplib::Request&, httplib::Response& res) {
      server_.Linger(5000ms);
      res.set_content("late", "text/plain");
    });

    for (const char* host : {"public.test", "cdn.test"}) resolver_->Set(host, {{IP("127.0.0.1")}});
    resolver_->Set("internal.test", {{IP("192.168.1.10")}});
  }

  void Serve(const std::string& path, std::string body) {
    auto shared = std::make_shared<std::string>(std::move(body));
    server_.http().Get(path, [shared](const httplib::Request&, httplib::Response& res) {
      res.set_content(*shared, "application/octet-stream");
    });
  }

  ImageFetchOptions Options() {
    ImageFetchOptions options;
    options.resolver = resolver_;
    options.extraCAFile = server_.caFile();
    options.addressPolicy = [](const IPAddress& ip) { return ip == IP("127.0.0.1") || IsPublicIP(ip); };
    return options;
  }

  std::unique_ptr<SecureImageFetcher> Fetcher(ImageFetchOptions options) {
    auto fetcher = SecureImageFetcher::Create(std::move(options));
    if (!fetcher) throw std::runtime_error(fetcher.error().Message());
    return std::move(*fetcher);
  }
  std::unique_ptr<SecureImageFetcher> Fetcher() { return Fetcher(Options()); }

  std::string URL(const std::string& path) const { return server_.URL("public.test", path); }

  // Declared first, so it outlives the server's handler threads.
  std::promise<void> bodyStarted;
  ImageServer server_;
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
};

TEST_F(FetchTest, FetchesAndDecodesEachFormat) {
  auto fetcher = Fetcher();
  for (const char* path : {"/logo.png", "/photo.jpg", "/scan.tiff"}) {
    SCOPED_TRACE(path);
    auto img = fetcher->Fetch(Context::Background(), URL(path));
    ASSERT_TRUE(img.has_value()) << img.error().Message();
    EXPECT_EQ(img->width, 40);
    EXPECT_EQ(img->height, 24);
    EXPECT_NEAR(img->at(5, 5)[0], 255, 12);  // the red quadrant
    EXPECT_NEAR(img->at(5, 5)[1], 0, 12);
  }
}

TEST_F(FetchTest, APictureCutShortFailsTheFetch) {
  auto fetcher = Fetcher();
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/cut.png", "png: chunk extends past end of data"},
      {"/cut.jpg", "jpeg: Premature end of JPEG file"},
      {"/cut.tiff", "tiff: directory entry extends past end of data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto img = fetcher->Fetch(Context::Background(), URL(c.path));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), c.error);
  }
}

TEST_F(FetchTest, FollowsTwoRedirectsButNotThree) {
  auto fetcher = Fetcher();
  // /chain/1 -> /chain/0 -> /logo.png: two redirects, the last one relative.
  auto two = fetcher->Fetch(Context::Background(), URL("/chain/1"));
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->width, 40);

  const int before = server_.requests;
  auto three = fetcher->Fetch(Context::Background(), URL("/chain/2"));
  ASSERT_FALSE(three.has_value());
  EXPECT_THAT(three.error().Message(), HasSubstr("too many image redirects"));
  EXPECT_EQ(server_.requests - before, 3);  // the third target is never requested
}

TEST_F(FetchTest, RedirectTargetsPassTheURLCheck) {
  auto fetcher = Fetcher();
  const struct {
    const char* path;
    std::string error;
  } cases[] = {
      {"/to-internal", fmt::format("GET \"https://internal.test:{}/logo.png\": private image address is not allowed", server_.port())},
      {"/to-loopback", fmt::format("GET \"https://127.0.0.2:{}/logo.png\": private image address is not allowed", server_.port())},
      {"/to-http", fmt::format("GET \"http://public.test:{}/logo.png\": only public HTTPS image URLs are allowed", server_.port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int before = server_.requests;
    auto img = fetcher->Fetch(Context::Background(), URL(c.path));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), c.error);
    EXPECT_EQ(server_.requests - before, 1);
  }
}

// Presigned picture URLs carry their signature in the query, and these messages go to the
// log, the diagnostics archive, the cloud and the operator's screen.
TEST_F(FetchTest, ErrorsNameThePictureWithoutUserInformationOrQuery) {
  resolver_->Set("rebind.test", {{IP("127.0.0.1")}, {IP("10.0.0.5")}});
  ImageFetchOptions slow = Options();
  slow.responseHeaderTimeout = 200ms;
  auto fetcher = Fetcher(std::move(slow));
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {server_.URL("rebind.test", "/logo.png?X-Signature=s3cr3t"),
       fmt::format("GET \"{}\": private image address is not allowed", server_.URL("rebind.test", "/logo.png"))},
      {URL("/to-internal-signed"),
       fmt::format("GET \"{}\": private image address is not allowed", server_.URL("internal.test", "/logo.png"))},
      {URL("/slow-headers?token=s3cr3t#s3cr3t"),
       fmt::format("GET \"{}\": no response headers within 200ms of sending the request", URL("/slow-headers"))},
      {"https://pub lic.test/logo.png?X-Signature=s3cr3t", "parse \"https://pub lic.test/logo.png\": bad hostname"},
      {"https://[::1:/logo.png?X-Signature=s3cr3t", "parse \"https://[::1:/logo.png\": bad IPv6 address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto img = fetcher->Fetch(Context::Background(), c.url);
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), c.error);
  }
}

TEST_F(FetchTest, BodyLimitHoldsWithAndWithoutLength) {
  auto fetcher = Fetcher();
  const std::string unrecognised = "unrecognised image format: only PNG, JPEG and TIFF are accepted";
  const struct {
    size_t size;
    const char* framing;
    std::string error;
  } cases[] = {
      {kMaxImageBytes, "length", unrecognised},
      {kMaxImageBytes, "chunked", unrecognised},
      {kMaxImageBytes + 1, "length", "image is too large"},
      {kMaxImageBytes + 1, "chunked", "image is too large"},
      {3 * kMaxImageBytes, "chunked", "image is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, {}", c.size, c.framing));
    auto img = fetcher->Fetch(Context::Background(), URL(fmt::format("/body/{}/{}", c.size, c.framing)));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), c.error);
  }
}

TEST_F(FetchTest, PixelCapAppliesToFetchedPictures) {
  auto fetcher = Fetcher();
  auto exact = fetcher->Fetch(Context::Background(), URL("/exact-cap.png"));
  ASSERT_TRUE(exact.has_value()) << exact.error().Message();
  EXPECT_EQ(exact->width, 4000);
  EXPECT_EQ(exact->height, 4000);

  auto over = fetcher->Fetch(Context::Background(), URL("/over-cap.png"));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "image dimensions are too large");

  auto gif = fetcher->Fetch(Context::Background(), URL("/picture.gif"));
  ASSERT_FALSE(gif.has_value());
  EXPECT_EQ(gif.error().Message(), "unsupported image format GIF: only PNG, JPEG and TIFF are accepted");
}

TEST_F(FetchTest, OnlyStatus200IsAccepted) {
  auto fetcher = Fetcher();
  for (int status : {404, 500, 204, 302, 304}) {
    auto img = fetcher->Fetch(Context::Background(), URL(fmt::format("/status/{}", status)));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), fmt::format("image returned HTTP {}", status));
  }
}

TEST_F(FetchTest, ChecksTheAddressAgainAtConnectionTime) {
  // The name is public when the URL is checked and private (or gone) right before the
  // connection: nothing is connected.
  resolver_->Set("rebind.test", {{IP("127.0.0.1")}, {IP("10.0.0.5")}});
  resolver_->Set("vanish.test", {{IP("127.0.0.1")}, {}});
  auto fetcher = Fetcher();
  const struct {
    const char* host;
    const char* cause;
  } cases[] = {{"rebind.test", "private image address is not allowed"},
               {"vanish.test", "image host did not resolve"}};
  for (const auto& c : cases) {
    auto img = fetcher->Fetch(Context::Background(), server_.URL(c.host, "/logo.png"));
    ASSERT_FALSE(img.has_value());
    EXPECT_EQ(img.error().Message(), fmt::format("GET \"{}\": {}", server_.URL(c.host, "/logo.png"), c.cause));
  }
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(FetchTest, RefusesTheSocketWhenTheAddressTurnsPrivate) {
  // The address rule says yes for the URL check and the lookup before connecting, and no
  // when libcurl is about to open the socket: the last check alone must stop it.
  auto calls = std::make_shared<std::atomic<int>>(0);
  ImageFetchOptions options = Options();
  options.addressPolicy = [calls](const IPAddress& ip) { return ++*calls <= 2 && ip == IP("127.0.0.1"); };
  auto img = Fetcher(std::move(options))->Fetch(Context::Background(), URL("/logo.png"));
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), fmt::format("GET \"{}\": private image address is not allowed", URL("/logo.png")));
  EXPECT_GE(*calls, 3);
  EXPECT_EQ(server_.requests, 0);
}

TEST_F(FetchTest, ServerCertificateMustBeTrusted) {
  ImageFetchOptions options = Options();
  options.extraCAFile.clear();
  auto img = Fetcher(std::move(options))->Fetch(Context::Background(), URL("/logo.png"));
  ASSERT_FALSE(img.has_value());
  EXPECT_THAT(img.error().Message(), HasSubstr("certificate"));
  EXPECT_EQ(server_.requests, 0);

  options = Options();
  options.extraCAFile = "/nonexistent/ca.pem";
  auto failed = SecureImageFetcher::Create(std::move(options));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("read extra CA file \"/nonexistent/ca.pem\""));
}

TEST_F(FetchTest, StalledBodyIsCutAtTheOverallLimit) {
  ImageFetchOptions options = Options();
  options.overallTimeout = 500ms;
  auto img = Fetcher(std::move(options))->Fetch(Context::Background(), URL("/stall"));
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(img.error())) << img.error().Message();
}

TEST_F(FetchTest, SlowHeadersAreCutAtTheHeaderLimit) {
  ImageFetchOptions options = Options();
  options.responseHeaderTimeout = 200ms;
  auto img = Fetcher(std::move(options))->Fetch(Context::Background(), URL("/slow-headers"));
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), fmt::format("GET \"{}\": no response headers within 200ms of sending the request", URL("/slow-headers")));
}

TEST_F(FetchTest, SilentPeerIsCutAtTheHandshakeLimit) {
  // A listener that accepts TCP connections (the kernel does, from the backlog) and never
  // answers the TLS hello.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = fmt::format("https://public.test:{}/logo.png", ntohs(addr.sin_port));

  ImageFetchOptions options = Options();
  options.tlsHandshakeTimeout = 200ms;
  auto img = Fetcher(std::move(options))->Fetch(Context::Background(), url);
  ::close(fd);
  ASSERT_FALSE(img.has_value());
  EXPECT_EQ(img.error().Message(), fmt::format("GET \"{}\": TLS handshake not done within 200ms of connecting", url));
}

TEST_F(FetchTest, CancellingTheJobAbortsTheTransfer) {
  auto fetcher = Fetcher();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto started = bodyStarted.get_future();
  std::thread canceller([&, cancel = cancel] {
    started.wait_for(5s);
    cancel();
  });
  auto img = fetcher->Fetch(ctx, URL("/stall"));
  canceller.join();
  ASSERT_FALSE(img.has_value());
  EXPECT_TRUE(IsCancelled(img.error())) << img.error().Message();

  // An already cancelled job does not even look the name up.
  const int lookups = resolver_->Lookups();
  auto again = fetcher->Fetch(ctx, URL("/logo.png"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsCancelled(again.error())) << again.error().Message();
  EXPECT_EQ(resolver_->Lookups(), lookups);
}

TEST_F(FetchTest, ConcurrentFetchesShareOneFetcher) {
  auto fetcher = Fetcher();
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 3; ++i) {
        auto img = fetcher->Fetch(Context::Background(), URL((w + i) % 2 ? "/logo.png" : "/chain/1"));
        if (img && img->width == 40) ++ok;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok, 12);
}

}  // namespace
}  // namespace calverin::render
