// HTTPS exchanges over libcurl: pooled connections, proxies from the environment, time
// limits, cancellation by context, a capped response body, and redirects followed by our
// own loop so that every target passes the caller's check before it is contacted.
//
// Connection reuse: each exchange borrows a session (a curl multi handle with its own
// connection cache and one easy handle) from an idle pool and returns it afterwards, so a
// connection is only ever driven by one thread at a time while DNS answers and TLS sessions
// are shared by all sessions. The pool keeps at most maxIdleConnsPerHost sessions of at most
// maxIdleConns / maxIdleConnsPerHost idle connections each, which bounds the idle
// connections to maxIdleConns in all and maxIdleConnsPerHost per host (a session holds at
// most one idle connection per host). Sessions idle for longer than idleConnTimeout are
// closed when the pool is next used; curl itself refuses to reuse a connection idle longer.
//
// Thread-safety: an HttpClient is safe for concurrent use; its settings never change after
// Create.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/proxy.h"
#include "core/context.h"
#include "core/error.h"

namespace calverin::cloud {

using Duration = std::chrono::milliseconds;

struct HttpOptions {
  // TCP connect, proxy tunnel and TLS handshake together.
  Duration connectTimeout{10'000};
  // From the moment the request is sent until the response headers have arrived.
  Duration responseHeaderTimeout{15'000};
  // The whole exchange: every connection, every redirect and the whole body.
  Duration exchangeTimeout{20'000};
  Duration idleConnTimeout{90'000};
  int maxIdleConns = 20;
  int maxIdleConnsPerHost = 10;
  // PEM certificates trusted in addition to the system's certificate store.
  std::string extraCAs;
  ProxyEnvironment proxies;
  // Bodies longer than this are cut here and not read further.
  size_t maxBodyBytes = 4 << 20;
  // Asked before each redirect is followed, with the absolute target and the number of
  // requests made so far in the exchange; an error ends the exchange with that error.
  std::function<Status(const std::string& target, int requestsSoFar)> checkRedirect;
};

struct HttpRequest {
  std::string method;  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  std::string contentType;  // sent only with a body
  // Whether a 2xx response's body is wanted (204 never has one). Bodies of other statuses
  // are always read.
  bool readSuccessBody = true;
};

struct HttpResponse {
  long status = 0;
  std::string body;        // at most maxBodyBytes
  bool truncated = false;  // the body went on past maxBodyBytes
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>> Create(HttpOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Runs one exchange. Transport failures (connection, TLS, time limits, a refused
  // redirect, the context ending) come back as errors naming the request; any HTTP status
  // is a response.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& request) const;

  const HttpOptions& options() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The URL as it may appear in a message: any password replaced by "xxxxx".
std::string RedactedURL(const std::string& url);

struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::string port;    // the scheme's default when the URL names none
};

// Parses an absolute URL with curl's URL parser; nullopt when it does not parse.
std::optional<URLParts> ParseURL(const std::string& url);

}  // namespace calverin::cloud
