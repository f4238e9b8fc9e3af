// The update host's HTTPS exchanges, on the agent's one HTTPS engine. The host lock lives
// here: every request and every redirect target must be https on exactly the update file
// host's name, as libcurl reads the address and as it is written, so a lookalike spelling
// or an address that libcurl would read differently never gets a request.
#include "net/https.h"
#include "net/url.h"
#include "update/checker.h"
#include "update/url.h"

namespace calverin::update {
namespace {

// At most the first request and two redirects.
constexpr int kMaxRequests = 3;

constexpr std::string_view kRedirectRefused = "update redirect left the approved download origin";

// Whether `url` stays on the update host. The host name is compared exactly (letter case
// included) as written, and again as libcurl reads it, which also refuses user
// information that would make the two readings differ.
bool OnUpdateHost(const std::string& url, const std::string& hostName) {
  const auto written = ParseURL(url);
  if (!written || written->scheme != "https" || written->host != hostName) return false;
  const auto read = net::ParseURL(url);
  return read && read->scheme == "https" && !read->hasUserInfo && read->host == hostName;
}

// Ends a body the caller wants no more of; not a failure.
const Error& EnoughRead() {
  static const Error enough = Error::Sentinel("enough of the body was read");
  return enough;
}

}  // namespace

struct Checker::Transport {
  std::shared_ptr<net::HttpsClient> https;
};

Result<std::shared_ptr<Checker::Transport>> Checker::NewTransport(const CheckerOptions& options,
                                                                  const std::string& hostName) {
  net::HttpsOptions https;
  // One host, and checks hours apart: a couple of idle connections is plenty.
  https.maxIdleConns = 2;
  https.maxIdleConnsPerHost = 2;
  https.proxies = net::ProxyEnvironmentFrom(net::EnvLookup(net::ProcessEnv));
  https.extraCAFile = options.extraCAFile;
  https.redirect = [hostName](const Context&, const net::Redirect& redirect) -> Status {
    if (redirect.requestsSoFar >= kMaxRequests || !OnUpdateHost(redirect.target, hostName)) {
      return Err(std::string(kRedirectRefused));
    }
    return OkStatus();
  };
  auto transport = std::make_shared<Transport>();
  ASSIGN_OR_RETURN(transport->https, net::HttpsClient::Create(std::move(https)));
  return transport;
}

Status Checker::get(const Context& ctx, const std::string& url, Exchange kind, const StatusSink& onStatus,
                    const DataSink& onData) const {
  // Every address reaching here was checked already (NewChecker, Verify, the origin); this
  // keeps the lock in one place whatever a caller does.
  if (!OnUpdateHost(url, hostName_)) return Err(std::string(kRedirectRefused));

  net::Request request;
  request.url = url;
  if (kind == Exchange::kManifest) {
    request.headers.emplace_back("Cache-Control", "no-cache");
    request.limits.exchange = options_.exchangeTimeout;
  } else {
    // A package of up to 250 MiB on a restaurant's line takes minutes: the caller's
    // context bounds the whole download, and a body that stops moving fails on its own.
    request.limits.exchange = {};
    request.limits.stall = options_.stallTimeout;
  }
  request.onHead = [&onStatus](const net::ResponseHead& head) -> Result<bool> {
    RETURN_IF_ERROR(onStatus(head.status));
    return true;
  };
  request.sink = [&onData](std::string_view piece) -> Status {
    ASSIGN_OR_RETURN(const bool more, onData(piece));
    if (!more) return Err(EnoughRead());
    return OkStatus();
  };

  auto response = transport_->https->Do(ctx, request);
  if (!response && !Is(response.error(), EnoughRead())) return Err(std::move(response).error());
  return OkStatus();
}

}  // namespace calverin::update
