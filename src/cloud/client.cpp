#include "cloud/client.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/strings.h"
#include "core/utf8.h"
#include "net/https.h"

namespace calverin::cloud {
namespace {

constexpr size_t kMaxErrorBytes = 500;

Error MakeAPIError(long status, std::string_view body, bool withCredentials) {
  auto detail = std::make_shared<APIError>();
  detail->status = static_cast<int>(status);
  // The body explains the failure when it is the platform's JSON error; anything else (an
  // HTML page from a proxy, a cut-off body) leaves the fields empty.
  if (auto value = json::Decode(body); value && value->is_object()) {
    (void)json::Read(*value, "code", "APIError.code", detail->code);
    (void)json::Read(*value, "message", "APIError.message", detail->message);
    (void)json::Read(*value, "request_id", "APIError.request_id", detail->requestID);
  }
  std::string text = detail->Text();
  // Refused credentials are the one answer the engine acts on by itself (it shows that the
  // agent must be paired again); a refused pairing code is only a failed pairing.
  if (withCredentials && (status == 401 || status == 403)) {
    return Error::WithDetail(std::move(text), std::move(detail), engine::ErrCredentialsRefused());
  }
  return Error::WithDetail(std::move(text), std::move(detail));
}

// Decodes the response into a record through its model codec.
template <typename T>
std::function<Status(const json::Value&)> Into(T& out) {
  // The decoder holds a reference, so `out` must outlive it. The callers here pass a local record,
  // and doRequest is done with the decoder when it returns.
  return [&out](const json::Value& value) { return model::FromJson(value, out); };
}

// The heartbeat's answer: {"status": "..."}. Read to make sure the platform answered in
// JSON; its content is not used.
Status DecodeHeartbeatAnswer(const json::Value& value) {
  RETURN_IF_ERROR(json::ExpectObject(value, "heartbeatResponse"));
  std::string status;
  return json::Read(value, "status", "heartbeatResponse.status", status);
}

// A claim answer, job by job: a job that cannot be decoded is set aside with its own
// error, so one bad job cannot hold back the jobs around it (they would all be leased
// again and again). Everything else in the answer decodes as its record says.
Status DecodeClaimAnswer(const json::Value& value, model::ClaimResult& out) {
  RETURN_IF_ERROR(json::ExpectObject(value, "ClaimResult"));
  if (value.is_null()) return OkStatus();
  const json::Value* items = json::Member(value, "items");
  json::Value rest = json::Value::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!strings::EqualFold(it.key(), "items")) rest[it.key()] = *it;
  }
  RETURN_IF_ERROR(model::FromJson(rest, out));
  if (items == nullptr || items->is_null()) return OkStatus();
  if (!items->is_array()) {
    return Err(Errorf("cannot decode {} into ClaimResult.items of type list", json::KindName(*items)));
  }
  for (size_t i = 0; i < items->size(); ++i) {
    const json::Value& item = (*items)[i];
    model::PrintJob job;
    if (auto decoded = model::FromJson(item, job); !decoded) {
      model::UndecodableJob bad{.error = Wrap("decode print job", std::move(decoded).error()).Message()};
      // Whatever of its ids can be read lets the engine report it; the rest stays 0.
      (void)json::Read(item, "id", json::FieldName("PrintJob", "id"), bad.id);
      (void)json::Read(item, "printer_id", json::FieldName("PrintJob", "printer_id"), bad.printerID);
      out.undecodable.push_back(std::move(bad));
      continue;
    }
    out.items.push_back(std::move(job));
  }
  return OkStatus();
}

}  // namespace

std::string APIError::Text() const {
  if (!code.empty()) return code + ": " + message;
  return fmt::format("Calverin API returned HTTP {}", status);
}

const Error& ErrRedirectRefused() {
  // Built once on first use, even with concurrent callers, and then shared, so both refusals in
  // the redirect check return the same error.
  static const Error err = Error::Sentinel("API redirect left the approved Calverin origin");
  return err;
}

Status SystemRandom(std::span<unsigned char> out) {
  // The result of the first call is kept for the life of the process, so a failed start makes each
  // later call fail too. sodium_init returns 1 when the library is already set up, hence the test
  // for negative values only.
  static const int init = sodium_init();
  if (init < 0) return Err("initialise libsodium: sodium_init failed");
  randombytes_buf(out.data(), out.size());
  return OkStatus();
}

Result<std::string> internal::idempotencyKey(const RandomSource& random) {
  std::array<unsigned char, 16> bytes{};
  const Status filled = random ? random(bytes) : SystemRandom(bytes);
  if (!filled) return Err(Wrap("generate idempotency key", filled.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = "pa_";
  key.reserve(3 + 2 * bytes.size());
  for (unsigned char b : bytes) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 0xF]);
  }
  return key;
}

std::string internal::sanitizeError(std::string_view text) {
  std::string oneLine(text);
  std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
  // Cut by bytes, as the platform limits the stored text, but never inside a character: the
  // rest of a split one would arrive as a replacement mark.
  return std::string(utf8::Cut(strings::TrimSpace(oneLine), kMaxErrorBytes));
}

// Copies of a Client share this through a pointer to const. `random` may be called from several
// threads at once, so a source given in the options has to allow that.
struct Client::Impl {
  std::string baseURL;
  std::string userAgent;
  std::shared_ptr<net::HttpsClient> https;
  net::Limits limits;
  RandomSource random;
};

Result<Client> NewClient(std::string_view baseURL, std::string_view version,
                         ClientOptions options) {
  std::string base(strings::TrimSpace(baseURL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // curl's parser reads "https:///x" as the host "x"; an authority must follow "//".
  const auto authority = base.find("://");
  // Parsed after the trimming, so the host used by the redirect rule belongs to the very text
  // stored as the base URL. In the condition below, the search for "://" must have succeeded
  // before its position is used in compare.
  const auto parts = net::ParseURL(base);
  if (authority == std::string::npos || base.compare(authority + 3, 1, "/") == 0 || !parts ||
      parts->scheme != "https" || parts->host.empty()) {
    return Err("API base URL must be a valid HTTPS URL");
  }

  net::HttpsOptions https;
  https.idleConnTimeout = options.idleConnTimeout;
  https.maxIdleConns = options.maxIdleConns;
  https.maxIdleConnsPerHost = options.maxIdleConnsPerHost;
  https.proxies = net::ProxyEnvironmentFrom(options.lookupEnv ? options.lookupEnv
                                                              : net::EnvLookup(net::ProcessEnv));
  https.extraCAFile = options.extraCAFile;
  // Only https, only the base URL's host name (any port), and at most two redirects: the
  // agent's token must never be sent anywhere else.
  https.redirect = [host = parts->host](const Context&, const net::Redirect& redirect) -> Status {
    // With two redirects allowed, a count of 3 marks the third one, which is refused whatever its
    // target.
    if (redirect.requestsSoFar >= 3) return Err(ErrRedirectRefused());
    const auto next = net::ParseURL(redirect.target);
    // A target that cannot be parsed is refused like a foreign one. The host was captured by
    // value, because this check outlives the locals of NewClient.
    if (!next || next->scheme != "https" || !strings::EqualFold(next->host, host)) {
      return Err(ErrRedirectRefused());
    }
    return OkStatus();
  };
  ASSIGN_OR_RETURN(auto client, net::HttpsClient::Create(std::move(https)));

  auto impl = std::make_shared<Client::Impl>();
  impl->baseURL = std::move(base);
  impl->userAgent = "Calverin-Print-Agent/" + std::string(version);
  impl->https = std::move(client);
  // The TLS handshake limit covers the whole connection, as the connection is only usable
  // once it is secured.
  impl->limits.connect = options.tlsHandshakeTimeout;
  impl->limits.responseHeaders = options.responseHeaderTimeout;
  impl->limits.exchange = options.exchangeTimeout;
  impl->random = std::move(options.random);
  return Client(std::move(impl));
}

const std::string& Client::baseURL() const { return impl_->baseURL; }
const std::string& Client::userAgent() const { return impl_->userAgent; }

Status Client::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                         const json::Value* body, const model::Credentials& creds,
                         bool idempotent, const Decoder& decode) const {
  net::Request request;
  request.method = std::string(method);
  request.url = impl_->baseURL + std::string(path);
  if (body != nullptr) {
    request.body = json::Encode(*body);
    request.contentType = "application/json";
  }
  request.headers.emplace_back("Accept", "application/json");
  request.headers.emplace_back("User-Agent", impl_->userAgent);
  if (creds.agentID != 0) {
    request.headers.emplace_back("X-Agent-Id", std::to_string(creds.agentID));
    request.headers.emplace_back("X-Agent-Token", creds.agentToken);
  }
  if (idempotent) {
    ASSIGN_OR_RETURN(std::string key, internal::idempotencyKey(impl_->random));
    request.headers.emplace_back("Idempotency-Key", std::move(key));
  }
  request.limits = impl_->limits;
  request.maxBodyBytes = kMaxResponseBytes;
  // A success body is read only when there is a record to decode it into (204 never has
  // one); any other status is explained by its body.
  request.onHead = [wanted = static_cast<bool>(decode)](const net::ResponseHead& head) -> Result<bool> {
    if (head.status >= 200 && head.status <= 299) return wanted && head.status != 204;
    return true;
  };

  ASSIGN_OR_RETURN(net::Response response, impl_->https->Do(ctx, request));
  if (response.status < 200 || response.status > 299) {
    return Err(MakeAPIError(response.status, response.body, creds.agentID != 0));
  }
  if (!decode || response.status == 204) return OkStatus();
  auto value = json::Decode(response.body);
  if (!value) return Err(Wrap("decode Calverin API response", std::move(value).error()));
  RETURN_IF_ERROR(decode(*value), "decode Calverin API response");
  return OkStatus();
}

Status Client::jobAction(const Context& ctx, const model::Credentials& creds, uint64_t jobID,
                         std::string_view action, const json::Value* body) const {
  // The answer must decode as a print job, but only the outcome is passed on and the job is
  // dropped. An unreadable answer makes the action fail here although the status was a success.
  model::PrintJob job;
  return doRequest(ctx, "POST", fmt::format("/print-agent/jobs/{}/{}", jobID, action), body, creds,
                   true, Into(job));
}

Result<model::PairResult> Client::Pair(const Context& ctx, std::string_view pairingCode,
                                       std::string_view deviceLabel,
                                       std::string_view appVersion) {
  json::Value body = json::Value::object();
  body["app_version"] = appVersion;
  body["device_label"] = deviceLabel;
  body["pairing_code"] = pairingCode;
  model::PairResult out;
  RETURN_IF_ERROR(doRequest(ctx, "POST", "/print-agent/agents/pair", &body, model::Credentials{},
                            true, Into(out)));
  return out;
}

Result<model::AgentConfig> Client::Config(const Context& ctx,
                                          const model::Credentials& creds) {
  model::AgentConfig out;
  RETURN_IF_ERROR(doRequest(ctx, "GET", fmt::format("/print-agent/agents/{}/config", creds.agentID),
                            nullptr, creds, false, Into(out)));
  return out;
}

Status Client::Unpair(const Context& ctx, const model::Credentials& creds) {
  return doRequest(ctx, "POST", fmt::format("/print-agent/agents/{}/unpair", creds.agentID),
                   nullptr, creds, true, nullptr);
}

Status Client::Heartbeat(const Context& ctx, const model::Credentials& creds,
                         std::string_view appVersion, std::string_view hostname,
                         const std::vector<model::PrinterHeartbeat>& printers) {
  // An empty printer list is sent as an empty array, not left out. Heartbeats carry no idempotency
  // key, unlike the other POST calls.
  json::Value list = json::Value::array();
  for (const auto& printer : printers) list.push_back(model::ToJson(printer));
  json::Value body = json::Value::object();
  body["app_version"] = appVersion;
  body["hostname"] = hostname;
  body["printers"] = std::move(list);
  return doRequest(ctx, "POST", fmt::format("/print-agent/agents/{}/heartbeat", creds.agentID),
                   &body, creds, false, DecodeHeartbeatAnswer);
}

Result<model::ClaimResult> Client::Claim(const Context& ctx, const model::Credentials& creds,
                                         const std::vector<uint64_t>& readyPrinterIDs,
                                         int64_t limit) {
  json::Value ids = json::Value::array();
  for (uint64_t id : readyPrinterIDs) ids.push_back(id);
  json::Value body = json::Value::object();
  body["limit"] = limit;
  body["ready_printer_ids"] = std::move(ids);
  model::ClaimResult out;
  RETURN_IF_ERROR(doRequest(ctx, "POST", "/print-agent/jobs/claim", &body, creds, true,
                            [&out](const json::Value& value) { return DecodeClaimAnswer(value, out); }));
  return out;
}

Result<model::JobHistoryResult> Client::History(const Context& ctx,
                                                const model::Credentials& creds,
                                                int64_t limit) {
  // Out-of-range values are replaced, not clamped: 0 and 101 both become 20, while 100 stays.
  if (limit < 1 || limit > 100) limit = 20;
  model::JobHistoryResult out;
  RETURN_IF_ERROR(doRequest(ctx, "GET", fmt::format("/print-agent/jobs/history?limit={}", limit),
                            nullptr, creds, false, Into(out)));
  // History is for display; print documents stay out of it.
  for (auto& job : out.items) job.payloadJSON.clear();
  return out;
}

Status Client::Renew(const Context& ctx, const model::Credentials& creds, uint64_t jobID) {
  return jobAction(ctx, creds, jobID, "renew-lease", nullptr);
}

Status Client::Complete(const Context& ctx, const model::Credentials& creds,
                        uint64_t jobID) {
  return jobAction(ctx, creds, jobID, "complete", nullptr);
}

Status Client::Fail(const Context& ctx, const model::Credentials& creds, uint64_t jobID,
                    bool retry, std::string_view message) {
  json::Value body = json::Value::object();
  body["error_message"] = internal::sanitizeError(message);
  body["retry"] = retry;
  return jobAction(ctx, creds, jobID, "fail", &body);
}

}  // namespace calverin::cloud
