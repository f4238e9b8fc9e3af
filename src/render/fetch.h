// Receipt pictures named by URL in print documents, fetched only from public HTTPS hosts.
//
// Every host name is resolved by us and every address is checked before anything connects:
// once for the URL (and for each redirect target), again right before connecting, and a
// last time on the socket address the HTTPS engine is about to connect to, so a name whose
// resolution changes between the checks still cannot reach the local machine or network.
// No proxy is ever used: it would connect to addresses we never checked. Size and time
// limits bound every fetch; the body is decoded only after its header shows a picture of
// acceptable size. Errors name a picture's URL without its user information or query
// (net::URLWithoutSecrets): they reach the log, the cloud and the operator's screen.
//
// Thread-safety: SecureImageFetcher is safe for concurrent use. It keeps nothing per call;
// the HTTPS engine's connection pool is its only shared state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "calverin/build_settings.h"
#include "core/context.h"
#include "core/error.h"
#include "net/https.h"
#include "net/ip.h"
#include "net/resolve.h"
#include "render/image.h"

namespace calverin::render {

// How the layout obtains pictures.
class ImageFetcher {
 public:
  virtual ~ImageFetcher() = default;
  // Fetches and decodes the picture at url under the job's context; cancelling the
  // context aborts the transfer.
  virtual Result<RgbaImage> Fetch(const Context& ctx, std::string_view url) = 0;
};

// Which addresses may be contacted. Production always uses net::IsPublicIP.
using AddressPolicy = std::function<bool(const net::IPAddress&)>;

struct ImageFetchOptions {
  // The whole fetch: the first URL check, connection, redirects, headers and body.
  std::chrono::milliseconds overallTimeout{10'000};
  // Connecting the TCP socket (all addresses of one host together).
  std::chrono::milliseconds connectTimeout{8'000};
  // The TLS handshake, from the moment the TCP connection stands.
  std::chrono::milliseconds tlsHandshakeTimeout{8'000};
  // The response headers, from the moment the request is sent.
  std::chrono::milliseconds responseHeaderTimeout{8'000};
  // TCP keep-alive probes on idle connections.
  std::chrono::seconds keepAlive{30};
  // A PEM bundle trusted in addition to the system store; empty for none.
  std::string extraCAFile = std::string(build::kExtraCAFile);
  // Name resolution; null means the system resolver.
  std::shared_ptr<net::Resolver> resolver;
  // For tests only (a loopback server standing in for a public host); null means
  // net::IsPublicIP.
  AddressPolicy addressPolicy;
};

class SecureImageFetcher final : public ImageFetcher {
 public:
  // Fails when the extra CA bundle cannot be read or the HTTPS engine cannot start.
  static Result<std::unique_ptr<SecureImageFetcher>> Create(ImageFetchOptions options = {});

  Result<RgbaImage> Fetch(const Context& ctx, std::string_view url) override;

 private:
  SecureImageFetcher(ImageFetchOptions options, std::shared_ptr<net::Resolver> resolver,
                     AddressPolicy policy, std::shared_ptr<net::HttpsClient> https);

  // Fetches the body of url (following at most two redirects) under ctx.
  Result<std::string> fetchBody(const Context& ctx, std::string_view url);

  const ImageFetchOptions options_;
  const std::shared_ptr<net::Resolver> resolver_;
  const AddressPolicy policy_;
  const std::shared_ptr<net::HttpsClient> https_;
};

// The largest body accepted (announced or actual).
inline constexpr size_t kMaxImageBytes = 5 * 1024 * 1024;  // 5,242,880

}  // namespace calverin::render
