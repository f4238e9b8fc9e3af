// The picture fetcher's address rule on Winsock: the last check runs on the very socket
// address libcurl is about to connect to, and a refusal there means no connection at all.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "net/ip.h"
#include "net/tcp.h"
#include "render/fetch.h"

namespace calverin::render {
namespace {

using namespace std::chrono_literals;

// "public.test" is 127.0.0.1, where a listener waits for a connection that must not come.
class LoopbackResolver final : public net::Resolver {
 public:
  Result<std::vector<net::IPAddress>> LookupIP(const Context&, std::string_view) override {
    return std::vector<net::IPAddress>{*net::ParseIP("127.0.0.1")};
  }
};

TEST(WindowsFetch, TheAddressRuleRunsOnTheSocketAddressBeforeConnecting) {
  auto listener = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().Message();
  ImageFetchOptions options;
  options.resolver = std::make_shared<LoopbackResolver>();
  // Yes for the URL check and the lookup before connecting; no on the socket address.
  int calls = 0;
  options.addressPolicy = [&calls](const net::IPAddress&) { return ++calls <= 2; };
  auto fetcher = SecureImageFetcher::Create(std::move(options));
  ASSERT_TRUE(fetcher) << fetcher.error().Message();

  const std::string url = fmt::format("https://public.test:{}/logo.png", listener->port());
  auto image = (*fetcher)->Fetch(Context::Background(), url);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().Message(), fmt::format("GET \"{}\": private image address is not allowed", url));
  EXPECT_GE(calls, 3);
  auto accepted = listener->Accept(Context::Background(), SteadyClock::now() + 500ms);
  EXPECT_FALSE(accepted) << "the fetcher connected to a refused address";
}

}  // namespace
}  // namespace calverin::render
