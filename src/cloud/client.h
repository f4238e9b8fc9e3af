// The client of the Calverin cloud API: the request frame (origin, time limits, redirect
// policy, headers, idempotency keys, response cap and error decoding) and the nine agent
// and job calls the engine makes.
//
// The client never retries on its own; the engine decides when to call again. Every call
// is one HTTPS exchange: a transport failure is returned as the HTTP layer reports it
// (naming the request), a status outside 200..299 as an error carrying an APIError.
//
// The client is the engine's cloud (engine::Cloud).
//
// Thread-safety: a Client is a cheap handle to immutable settings and a connection pool;
// copies share both, and any number of threads may call it at the same time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "calverin/build_settings.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/interfaces.h"
#include "model/records.h"
#include "net/proxy.h"

namespace calverin::cloud {

// What a status outside 200..299 carries; found with As<APIError>(err).
struct APIError : ErrorDetail {
  int status = 0;         // the HTTP status code
  std::string code;       // "code"
  std::string message;    // "message"
  std::string requestID;  // "request_id"

  // "<code>: <message>" when the code is set, otherwise "Calverin API returned HTTP <status>".
  std::string Text() const;
};

// The error of a redirect that leaves the approved origin (not https, another host name,
// or a third redirect in one exchange). Message "API redirect left the approved Calverin
// origin"; recognised with Is() through the request's wrapping.
const Error& ErrRedirectRefused();

// Fills the buffer from a cryptographic random source.
using RandomSource = std::function<Status(std::span<unsigned char>)>;

// The operating system's cryptographic random source, through libsodium.
Status SystemRandom(std::span<unsigned char> out);

struct ClientOptions {
  // A PEM bundle trusted in addition to the system's certificate store; empty in production
  // builds. Local cloud simulators and tests point it at their own CA.
  std::string extraCAFile = std::string(build::kExtraCAFile);
  std::chrono::milliseconds tlsHandshakeTimeout{10'000};
  std::chrono::milliseconds responseHeaderTimeout{15'000};
  std::chrono::milliseconds exchangeTimeout{20'000};
  std::chrono::milliseconds idleConnTimeout{90'000};
  int maxIdleConns = 20;
  int maxIdleConnsPerHost = 10;
  // Where the proxy variables are read; null reads the process environment.
  net::EnvLookup lookupEnv;
  // Where idempotency keys come from; null uses SystemRandom.
  RandomSource random;
};

// The largest response body read, in bytes.
inline constexpr size_t kMaxResponseBytes = 4 << 20;

class Client final : public engine::Cloud {
 public:
  Result<model::PairResult> Pair(const Context& ctx, std::string_view pairingCode,
                                 std::string_view deviceLabel, std::string_view appVersion) override;
  Result<model::AgentConfig> Config(const Context& ctx, const model::Credentials& creds) override;
  Status Unpair(const Context& ctx, const model::Credentials& creds) override;
  Status Heartbeat(const Context& ctx, const model::Credentials& creds,
                   std::string_view appVersion, std::string_view hostname,
                   const std::vector<model::PrinterHeartbeat>& printers) override;
  // A job of the answer that cannot be decoded is returned in `undecodable` with its error,
  // and the other jobs as usual.
  Result<model::ClaimResult> Claim(const Context& ctx, const model::Credentials& creds,
                                   const std::vector<uint64_t>& readyPrinterIDs,
                                   int64_t limit) override;
  // Limits outside 1..100 are sent as 20; returned jobs never carry their print documents.
  Result<model::JobHistoryResult> History(const Context& ctx, const model::Credentials& creds,
                                          int64_t limit) override;
  Status Renew(const Context& ctx, const model::Credentials& creds, uint64_t jobID) override;
  Status Complete(const Context& ctx, const model::Credentials& creds, uint64_t jobID) override;
  Status Fail(const Context& ctx, const model::Credentials& creds, uint64_t jobID, bool retry,
              std::string_view message) override;

  // The API base URL, trimmed and without trailing slashes.
  const std::string& baseURL() const;
  // "Calverin-Print-Agent/<version>".
  const std::string& userAgent() const;

 private:
  friend Result<Client> NewClient(std::string_view baseURL, std::string_view version,
                                  ClientOptions options);
  struct Impl;
  explicit Client(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

  using Decoder = std::function<Status(const json::Value&)>;
  // One exchange: method and path under baseURL, an optional JSON body, the agent headers
  // when creds carry an agent id, a fresh Idempotency-Key when asked, and the response
  // decoded by `decode` (null: the body is not read).
  Status doRequest(const Context& ctx, std::string_view method, std::string_view path,
                   const json::Value* body, const model::Credentials& creds, bool idempotent,
                   const Decoder& decode) const;
  Status jobAction(const Context& ctx, const model::Credentials& creds, uint64_t jobID,
                   std::string_view action, const json::Value* body) const;

  std::shared_ptr<const Impl> impl_;
};

// Checks the base URL and builds the client. Fails with "API base URL must be a valid HTTPS
// URL" unless the trimmed URL parses with the scheme https and a host.
Result<Client> NewClient(std::string_view baseURL, std::string_view version,
                         ClientOptions options = {});

namespace internal {

// "pa_" and 32 lower-case hex digits made from 16 random bytes.
Result<std::string> idempotencyKey(const RandomSource& random);

// An error text made fit for the cloud: line feeds become spaces, surrounding white space
// goes, and at most the first 500 bytes remain, cut at a character boundary.
std::string sanitizeError(std::string_view text);

}  // namespace internal

}  // namespace calverin::cloud
