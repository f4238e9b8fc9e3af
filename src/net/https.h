// The agent's one HTTPS engine (libcurl), behind the cloud client, the picture fetcher and
// the update client: pooled connections, proxies from the environment, one trust path (the
// system store plus an extra CA bundle), per-exchange time limits, cancellation by context,
// bodies capped or streamed to the caller, and redirects followed by our own loop so that
// the caller's hook decides on every target before anything is sent there.
//
// Each caller keeps its policy in the hooks: the cloud client its same-host redirects, the
// picture fetcher its own name lookup, address checks at connection time and status rules,
// the update client its host lock.
//
// Connection reuse: each exchange borrows a session (a curl multi handle with its own
// connection cache and one easy handle) from an idle pool and returns it afterwards, so a
// connection is only ever driven by one thread at a time while TLS sessions (and, for
// callers that leave name lookup to libcurl, DNS answers) are shared by all sessions. The
// pool keeps at most maxIdleConnsPerHost sessions of at most maxIdleConns /
// maxIdleConnsPerHost idle connections each, which bounds the idle connections to
// maxIdleConns in all and maxIdleConnsPerHost per host. Sessions idle for longer than
// idleConnTimeout are closed when the pool is next used; curl itself refuses to reuse a
// connection idle longer. A session also keeps the certificate store it built for its
// first connection, so later connections of the session do not load the trust anchors
// again.
//
// Errors: transport failures (connection, TLS, time limits, the context ending) and the
// redirect hook's refusals name the request: `GET "<url>": <cause>`, the URL without its
// user information and query (URLWithoutSecrets), since these messages reach logs and the
// cloud. Errors of the caller's other hooks come back as they are. Any HTTP status is a
// response.
//
// Thread-safety: an HttpsClient is safe for concurrent use; its options never change after
// Create. Hooks may be called from any thread that runs an exchange, one exchange at a
// time per call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/ip.h"
#include "net/proxy.h"
#include "net/url.h"

namespace calverin::net {

using Duration = std::chrono::milliseconds;

// The time limits of one exchange; zero means no limit.
struct Limits {
  // From the start of a request until its connection stands: TCP, any proxy tunnel and,
  // unless tlsHandshake is set, the TLS handshake.
  Duration connect{10'000};
  // When set, the TLS handshake's own limit, counted from the moment the TCP connection
  // stands; connect then covers the TCP connection alone.
  Duration tlsHandshake{0};
  // From sending a request until its response headers have arrived.
  Duration responseHeaders{15'000};
  // The whole exchange: every connection, every redirect and the whole body. Downloads
  // that may take long leave it at zero and set `stall` instead.
  Duration exchange{20'000};
  // The body: the longest time without a byte.
  Duration stall{0};
};

// A redirect the exchange is about to follow.
struct Redirect {
  // The Location made absolute: as sent when it names a scheme, otherwise resolved against
  // the URL that answered.
  std::string target;
  long status = 0;
  // The requests made so far in this exchange, the one that answered with the redirect
  // included.
  int requestsSoFar = 0;
};

// The final response's head, before any of its body is read.
struct ResponseHead {
  long status = 0;
  std::optional<uint64_t> contentLength;  // when announced
};

struct HttpsOptions {
  // The idle pool.
  Duration idleConnTimeout{90'000};
  int maxIdleConns = 20;
  int maxIdleConnsPerHost = 10;
  // TCP keep-alive probes on idle connections; zero: the system's defaults.
  std::chrono::seconds keepAlive{0};
  // Proxies by scheme (ProxyEnvironmentFrom); empty: always direct.
  ProxyEnvironment proxies;
  // A PEM bundle trusted in addition to the system's certificate store; empty for none.
  std::string extraCAFile;

  // Decides on each redirect (301, 302, 303, 307 and 308 with a Location): an error ends
  // the exchange with it, naming the target. 301, 302 and 303 continue as a GET without a
  // body, 307 and 308 repeat the request as it was. Null: redirects are not followed and
  // come back as responses.
  std::function<Status(const Context&, const Redirect&)> redirect;

  // For callers that decide themselves where connections go (no proxy is used then).
  // Before each request of an exchange: the addresses the URL's host may be reached at;
  // libcurl connects to these only and never looks the name up itself.
  std::function<Result<std::vector<IPAddress>>(const Context&, const URLParts&)> addresses;
  // On the very socket address libcurl is about to connect to: an error refuses the
  // connection and ends the exchange with it (naming the request). Must not block.
  std::function<Status(const IPAddress&)> checkAddress;
};

struct Request {
  std::string method = "GET";  // GET or POST
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string contentType;  // sent only with a body
  Limits limits;
  // Called with the final response's head: an error ends the exchange with it before any
  // of the body is read; false leaves the body unread. Null reads every body.
  std::function<Result<bool>(const ResponseHead&)> onHead;
  // Takes the body as it arrives; an error ends the exchange with it. Null collects the
  // body into Response::body, at most maxBodyBytes of it.
  std::function<Status(std::string_view chunk)> sink;
  size_t maxBodyBytes = 4 << 20;
};

struct Response {
  long status = 0;
  std::string body;        // when collected: at most maxBodyBytes
  bool truncated = false;  // the body went on past maxBodyBytes and was not read further
};

class HttpsClient {
 public:
  // Fails when libcurl cannot start or the extra CA bundle cannot be read ("read extra CA
  // file \"<path>\": <cause>").
  static Result<std::shared_ptr<HttpsClient>> Create(HttpsOptions options);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Runs one exchange under ctx: the request, the redirects the hook allows, and the final
  // response with its body collected or streamed.
  Result<Response> Do(const Context& ctx, const Request& request) const;

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace calverin::net
