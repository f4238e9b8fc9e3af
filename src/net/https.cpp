#include "net/https.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/defer.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "net/https_trust.h"
#include "net/platform.h"

namespace calverin::net {
namespace {

using namespace std::chrono_literals;

// libcurl's own limits stand behind ours, a little later, so that our clearer errors win.
constexpr Duration kBackstop{1000};

Status globalInit() {
  // A function-local static runs once, even when several clients start at the same time.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Err(Errorf("start HTTP client: {}", curl_easy_strerror(rc)));
  return OkStatus();
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string formatDuration(Duration d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

long millis(SteadyClock::duration d) {
  return static_cast<long>(
      std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

std::string describe(const std::string& method, const std::string& url) {
  return fmt::format("{} {}", method, Quote(URLWithoutSecrets(url)));
}

Error timedOut(std::string text) { return Error::WithCause(std::move(text), Error::DeadlineExceeded()); }

// One connection cache with its easy handle; used by one exchange at a time.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SteadyClock::time_point idleSince;
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes the cached connections
  }
};

class SessionPool {
 public:
  explicit SessionPool(const HttpsOptions& options)
      : maxIdle_(static_cast<size_t>(std::max(1, options.maxIdleConnsPerHost))),
        connsPerSession_(std::max(1L, static_cast<long>(options.maxIdleConns) /
                                          static_cast<long>(maxIdle_))),
        idleTimeout_(options.idleConnTimeout) {}

  Result<std::unique_ptr<Session>> Acquire() {
    std::vector<std::unique_ptr<Session>> expired;
    std::unique_ptr<Session> session;
    {
      MutexLock lock(mu_);
      pruneLocked(expired);
      if (!idle_.empty()) {
        session = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    expired.clear();  // closes their connections outside the lock
    if (session) return session;
    session = std::make_unique<Session>();
    session->multi = curl_multi_init();
    session->easy = curl_easy_init();
    if (session->multi == nullptr || session->easy == nullptr) {
      return Err("create HTTP session: out of memory");
    }
    curl_multi_setopt(session->multi, CURLMOPT_MAXCONNECTS, connsPerSession_);
    return session;
  }

  void Release(std::unique_ptr<Session> session) {
    std::vector<std::unique_ptr<Session>> dropped;
    MutexLock lock(mu_);
    session->idleSince = SteadyClock::now();
    idle_.push_back(std::move(session));
    pruneLocked(dropped);
    while (idle_.size() > maxIdle_) {
      dropped.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
    }
    lock.Unlock();  // the dropped sessions close their connections outside the lock
  }

 private:
  void pruneLocked(std::vector<std::unique_ptr<Session>>& out) REQUIRES(mu_) {
    const auto now = SteadyClock::now();
    // Oldest first, so the expired ones are at the front.
    auto firstLive = std::find_if(idle_.begin(), idle_.end(), [&](const auto& s) {
      return now - s->idleSince <= idleTimeout_;
    });
    std::move(idle_.begin(), firstLive, std::back_inserter(out));
    idle_.erase(idle_.begin(), firstLive);
  }

  Mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_ GUARDED_BY(mu_);  // oldest first
  const size_t maxIdle_;
  const long connsPerSession_;
  const Duration idleTimeout_;
};

// curl's locks for the data its share handle holds.
struct ShareLocks {
  std::array<Mutex, CURL_LOCK_DATA_LAST> mutexes;
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self)
      NO_THREAD_SAFETY_ANALYSIS {
    static_cast<ShareLocks*>(self)->mutexes[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<ShareLocks*>(self)->mutexes[data].unlock();
  }
};

struct ShareHandle {
  CURLSH* handle = nullptr;
  ~ShareHandle() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

// Everything one request touches from libcurl's callbacks; lives on the stack of a hop.
struct Transfer {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  const HttpsOptions* options = nullptr;
  const Trust* trust = nullptr;
  std::string host;                  // the URL's, for the server certificate
  std::optional<Error> untrusted;    // the trust's answer on the connected server
  bool followsRedirects = false;
  // Where the request may connect; null when libcurl resolves the name itself.
  const std::vector<IPAddress>* pinned = nullptr;
  std::optional<Error> refused;  // the address check's answer on a socket address

  // The sockets opened for this request, and when the first TCP connection stood: libcurl
  // reports its connect time only after the TLS handshake, and the two may have separate
  // limits.
  std::vector<curl_socket_t> sockets;
  std::optional<SteadyClock::time_point> tcpConnectedAt;
  std::optional<SteadyClock::time_point> sentAt;
  SteadyClock::time_point lastByteAt;

  // The response as its headers arrive.
  bool headersDone = false;
  bool declaresBody = false;  // Content-Length above zero or a transfer coding
  std::string location;
  long status = 0;

  // What becomes of the body, decided once the headers are in.
  enum class Body { kUndecided, kRead, kSkip } body = Body::kUndecided;
  std::optional<Error> hookError;  // onHead or the sink said no
  bool skipped = false;            // stopped because the body is not wanted
  std::string collected;
  bool truncated = false;  // stopped at maxBodyBytes

  char errorText[CURL_ERROR_SIZE] = {0};

  bool redirecting() const { return followsRedirects && isRedirect(status) && !location.empty(); }
};

// The end of the final response's headers: whether its body is read, skipped, or refused
// by the caller. Returns false to stop the transfer here.
bool decideBody(Transfer& t) {
  if (t.redirecting()) {
    t.body = Transfer::Body::kSkip;
    return true;
  }
  t.body = Transfer::Body::kRead;
  if (!t.request->onHead) return true;
  ResponseHead head{t.status, std::nullopt};
  curl_off_t announced = -1;
  if (curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
      announced >= 0) {
    head.contentLength = static_cast<uint64_t>(announced);
  }
  auto wanted = t.request->onHead(head);
  if (!wanted) {
    t.hookError = std::move(wanted).error();
    return false;
  }
  if (!*wanted) {
    t.body = Transfer::Body::kSkip;
  } else if (!t.request->sink && head.contentLength && *head.contentLength <= t.request->maxBodyBytes) {
    t.collected.reserve(static_cast<size_t>(*head.contentLength));
  }
  return true;
}

extern "C" size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  t->lastByteAt = SteadyClock::now();
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): forget the previous one's headers.
    t->location.clear();
    t->headersDone = false;
    t->declaresBody = false;
    return n;
  }
  if (!strings::TrimSpace(line).empty()) {
    if (t->headersDone) return n;  // trailers
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    const std::string_view name = strings::TrimSpace(line.substr(0, colon));
    const std::string_view value = strings::TrimSpace(line.substr(colon + 1));
    if (strings::EqualFold(name, "location")) {
      t->location = value;
    } else if (strings::EqualFold(name, "content-length")) {
      if (value != "0") t->declaresBody = true;
    } else if (strings::EqualFold(name, "transfer-encoding")) {
      t->declaresBody = true;
    }
    return n;
  }
  if (t->headersDone) return n;
  long code = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return n;  // an interim response; more follow
  t->headersDone = true;
  t->status = code;
  // curl reads no body after 204 or 304 whatever the headers say; a body the server sent
  // anyway would be taken for the next response on this connection, so it is not reused.
  if ((code == 204 || code == 304) && t->declaresBody) {
    curl_easy_setopt(t->easy, CURLOPT_FORBID_REUSE, 1L);
  }
  return decideBody(*t) ? n : 0;
}

extern "C" size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->lastByteAt = SteadyClock::now();
  if (t->body == Transfer::Body::kSkip) {
    t->skipped = true;
    return 0;  // ends the transfer without reading further
  }
  if (t->request->sink) {
    if (auto taken = t->request->sink(std::string_view(data, n)); !taken) {
      t->hookError = std::move(taken).error();
      return 0;
    }
    return n;
  }
  const size_t room = t->request->maxBodyBytes - t->collected.size();
  if (n > room) {
    t->collected.append(data, room);
    t->truncated = true;
    return 0;
  }
  t->collected.append(data, n);
  return n;
}

// The connection stands and nothing is sent yet: the last moment to refuse the server.
extern "C" int onPrereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (auto trusted = t->trust->Verify(t->easy, t->host); !trusted) {
    t->untrusted = std::move(trusted).error();
    return CURL_PREREQFUNC_ABORT;
  }
  t->sentAt = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

// Every socket is ours: not inherited by child processes, remembered for the connect
// phase, and for callers that pin addresses, checked on the very address libcurl is about
// to connect to. Nothing connects otherwise.
extern "C" curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (t->pinned != nullptr) {
    const auto ip = internal::ipFromSockaddr(&address->addr, address->addrlen);
    if (!ip || std::find(t->pinned->begin(), t->pinned->end(), *ip) == t->pinned->end()) {
      if (!t->refused) t->refused = Error("connection to an address that was not looked up");
      return CURL_SOCKET_BAD;
    }
    if (t->options->checkAddress) {
      if (auto allowed = t->options->checkAddress(*ip); !allowed) {
        if (!t->refused) t->refused = std::move(allowed).error();
        return CURL_SOCKET_BAD;
      }
    }
  }
  const intptr_t socket = internal::openStreamSocket(address->family, address->socktype, address->protocol);
  if (socket < 0) return CURL_SOCKET_BAD;
  t->sockets.push_back(static_cast<curl_socket_t>(socket));
  return static_cast<curl_socket_t>(socket);
}

// The CURLOPT_RESOLVE entries that hand libcurl exactly the pinned addresses for the URL's
// host (a stale entry from an earlier request on this handle is dropped first).
Result<curl_slist*> pinnedResolve(const URLParts& url, const std::vector<IPAddress>& addresses) {
  std::string targets;
  for (const IPAddress& ip : addresses) {
    if (!targets.empty()) targets += ',';
    targets += ip.is4() ? ip.ToString() : "[" + ip.ToString() + "]";
  }
  std::vector<std::string> names{url.host};
  if (url.host.size() > 1 && url.host.back() == '.') names.push_back(url.host.substr(0, url.host.size() - 1));
  curl_slist* list = nullptr;
  for (const std::string& name : names) {
    for (const std::string& entry : {fmt::format("-{}:{}", name, url.port),
                                     fmt::format("{}:{}:{}", name, url.port, targets)}) {
      curl_slist* next = curl_slist_append(list, entry.c_str());
      if (next == nullptr) {
        curl_slist_free_all(list);
        return Err("out of memory");
      }
      list = next;
    }
  }
  return list;
}

struct Phase {
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  std::string timeoutMessage;  // empty: no limit of its own applies now
};

// The limit that applies at this point of the request: connecting, the TLS handshake,
// waiting for the headers, or reading the body.
Phase currentPhase(Transfer& t, const Limits& limits, SteadyClock::time_point start) {
  if (t.headersDone) {
    if (limits.stall.count() == 0) return {};
    return {t.lastByteAt + limits.stall,
            fmt::format("no data received for {} while reading the body", formatDuration(limits.stall))};
  }
  if (t.sentAt) {
    if (limits.responseHeaders.count() == 0) return {};
    return {*t.sentAt + limits.responseHeaders,
            fmt::format("no response headers within {} of sending the request",
                        formatDuration(limits.responseHeaders))};
  }
  curl_off_t secured = 0;
  curl_easy_getinfo(t.easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  if (secured > 0) return {};
  if (limits.tlsHandshake.count() > 0) {
    if (!t.tcpConnectedAt &&
        std::any_of(t.sockets.begin(), t.sockets.end(),
                    [](curl_socket_t s) { return internal::socketConnected(static_cast<intptr_t>(s)); })) {
      t.tcpConnectedAt = SteadyClock::now();
    }
    if (t.tcpConnectedAt) {
      return {*t.tcpConnectedAt + limits.tlsHandshake,
              fmt::format("TLS handshake not done within {} of connecting",
                          formatDuration(limits.tlsHandshake))};
    }
  }
  if (limits.connect.count() == 0) return {};
  return {start + limits.connect,
          fmt::format("no connection within {}", formatDuration(limits.connect))};
}

Error transferError(CURLcode rc, const char* errorText, const std::string& proxy) {
  std::string text(strings::TrimSpace(errorText));
  if (text.empty()) text = curl_easy_strerror(rc);
  if (!proxy.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY)) {
    text = fmt::format("proxy {}: {}", RedactedProxy(proxy), text);
  }
  if (rc == CURLE_OPERATION_TIMEDOUT) return timedOut(std::move(text));
  return Error(text);
}

// The outcome of one request.
struct Hop {
  long status = 0;
  std::string location;  // a redirect to follow, as sent
  std::string body;
  bool truncated = false;
};

}  // namespace

struct HttpsClient::Impl {
  Impl(HttpsOptions o, std::shared_ptr<const Trust> t)
      : options(std::move(o)), trust(std::move(t)), pool(options) {}

  Result<Hop> exchangeOne(const Context& ctx, Session& session, const std::string& method,
                          const std::string& url, const Request& request,
                          const std::optional<std::string>& body,
                          std::optional<SteadyClock::time_point> deadline) const;

  HttpsOptions options;
  std::shared_ptr<const Trust> trust;
  ShareLocks locks;   // outlives the share
  ShareHandle share;  // outlives every session
  mutable SessionPool pool;  // destroyed first: closes the idle connections
};

namespace {

// Sets one option after another and remembers the first refusal.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename T>
  Options& set(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(easy_, option, value);
    return *this;
  }
  Status status() const {
    if (rc_ != CURLE_OK) return Err(Errorf("configure request: {}", curl_easy_strerror(rc_)));
    return OkStatus();
  }

 private:
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

// Drives one transfer to its end: the context's end, a time limit of the current phase or
// the exchange, or curl's own result.
Result<CURLcode> drive(const Context& ctx, Session& session, Transfer& t, const Limits& limits,
                       std::optional<SteadyClock::time_point> deadline) {
  const auto start = SteadyClock::now();
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(session.multi, &running); mc != CURLM_OK) {
      return Err(curl_multi_strerror(mc));
    }
    if (running == 0) break;
    if (auto err = ctx.Err()) return Err(std::move(*err));
    const auto now = SteadyClock::now();
    if (deadline && now >= *deadline) {
      return Err(timedOut(fmt::format("exchange exceeded its time limit of {}",
                                      formatDuration(limits.exchange))));
    }
    const Phase phase = currentPhase(t, limits, start);
    if (now >= phase.deadline) return Err(timedOut(phase.timeoutMessage));
    auto wakeAt = std::min(phase.deadline, now + 1s);
    if (deadline) wakeAt = std::min(wakeAt, *deadline);
    if (CURLMcode mc = curl_multi_poll(session.multi, nullptr, 0,
                                       static_cast<int>(std::min(1000L, millis(wakeAt - now))), nullptr);
        mc != CURLM_OK) {
      return Err(curl_multi_strerror(mc));
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(session.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == t.easy) return msg->data.result;
  }
  return Err("transfer ended without a result");
}

}  // namespace

Result<Hop> HttpsClient::Impl::exchangeOne(const Context& ctx, Session& session,
                                           const std::string& method, const std::string& url,
                                           const Request& request,
                                           const std::optional<std::string>& body,
                                           std::optional<SteadyClock::time_point> deadline) const {
  // Errors name the method the caller asked for, whatever a redirect turned it into.
  const auto named = [&](Error cause) { return Err(Wrap(describe(request.method, url), std::move(cause))); };
  ASSIGN_OR_RETURN(const URLParts parts, ParseURL(url));

  Transfer t;
  t.easy = session.easy;
  t.request = &request;
  t.options = &options;
  t.trust = trust.get();
  t.host = parts.host;
  t.followsRedirects = static_cast<bool>(options.redirect);

  // The caller's own lookup, under the exchange's context, right before connecting.
  std::optional<std::vector<IPAddress>> pinned;
  curl_slist* resolve = nullptr;
  Defer freeResolve([&] { curl_slist_free_all(resolve); });
  if (options.addresses) {
    auto addresses = options.addresses(ctx, parts);
    if (!addresses) return named(std::move(addresses).error());
    pinned = std::move(*addresses);
    t.pinned = &*pinned;
    if (!ParseIP(parts.host)) {
      auto list = pinnedResolve(parts, *pinned);
      if (!list) return named(std::move(list).error());
      resolve = *list;
    }
  }

  curl_slist* headers = nullptr;
  Defer freeHeaders([&] { curl_slist_free_all(headers); });
  bool headersOK = true;
  const auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    if (next == nullptr) headersOK = false;
    else headers = next;
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  // "Name:" with nothing after it removes a header curl would add by itself.
  addHeader(body ? "Content-Type: " + request.contentType : std::string("Content-Type:"));
  addHeader("Expect:");
  if (!headersOK) return named(Error("build request headers: out of memory"));

  const std::string proxy =
      options.addresses ? std::string() : ProxyFor(options.proxies, parts.scheme, parts.host,
                                                   std::to_string(parts.port));
  const Limits& limits = request.limits;
  // curl's own limits, behind ours: the connection phase and whatever time is left.
  std::optional<SteadyClock::duration> left = ctx.Remaining();
  if (deadline) {
    const auto exchangeLeft = *deadline - SteadyClock::now();
    left = left ? std::min(*left, exchangeLeft) : exchangeLeft;
  }

  CURL* easy = session.easy;
  curl_easy_reset(easy);
  // On every way out, drop the pointers into this frame that the handle would otherwise
  // keep while it idles in the pool.
  Defer clearHandle([easy] { curl_easy_reset(easy); });
  Options set(easy);
  set.set(CURLOPT_URL, url.c_str())
      .set(CURLOPT_PROTOCOLS_STR, "https")
      .set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_SHARE, share.handle)
      .set(CURLOPT_ERRORBUFFER, t.errorText)
      .set(CURLOPT_MAXAGE_CONN,
           std::max(1L, static_cast<long>((options.idleConnTimeout.count() + 999) / 1000)))
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_ACCEPT_ENCODING, "")
      // Set explicitly (an empty text means a direct connection) so that curl does not
      // apply its own reading of the environment on top of ours.
      .set(CURLOPT_PROXY, proxy.c_str())
      .set(CURLOPT_NOPROXY, proxy.empty() ? "*" : "")
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      .set(CURLOPT_HTTPHEADER, headers)
      .set(CURLOPT_HEADERFUNCTION, onHeader)
      .set(CURLOPT_HEADERDATA, static_cast<void*>(&t))
      .set(CURLOPT_WRITEFUNCTION, onBody)
      .set(CURLOPT_WRITEDATA, static_cast<void*>(&t))
      .set(CURLOPT_PREREQFUNCTION, onPrereq)
      .set(CURLOPT_PREREQDATA, static_cast<void*>(&t))
      .set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket)
      .set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t))
      .set(CURLOPT_TCP_KEEPALIVE, 1L);
  if (options.keepAlive.count() > 0) {
    set.set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAlive.count()))
        .set(CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAlive.count()));
  }
  if (limits.connect.count() > 0) {
    set.set(CURLOPT_CONNECTTIMEOUT_MS, millis(limits.connect + limits.tlsHandshake + kBackstop));
  }
  if (left) set.set(CURLOPT_TIMEOUT_MS, millis(*left + kBackstop));
  if (resolve != nullptr) set.set(CURLOPT_RESOLVE, resolve);
  if (method == "GET") {
    set.set(CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    set.set(CURLOPT_POST, 1L)
        .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0))
        .set(CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else {
    return named(Errorf("unsupported method {}", Quote(method)));
  }
  if (auto st = set.status(); !st) return named(std::move(st).error());
  if (auto st = trust->Apply(easy); !st) return named(std::move(st).error());

  if (CURLMcode mc = curl_multi_add_handle(session.multi, easy); mc != CURLM_OK) {
    return named(Error(curl_multi_strerror(mc)));
  }
  // Removing the handle hands a finished connection back to the session's cache, or closes
  // one that is still mid-transfer.
  Defer detach([&] { curl_multi_remove_handle(session.multi, easy); });
  // Ending the context wakes the wait at once.
  DoneRegistration wake = ctx.OnDone([multi = session.multi] { curl_multi_wakeup(multi); });

  auto result = drive(ctx, session, t, limits, deadline);
  if (!result) return named(std::move(result).error());
  if (t.hookError) return Err(std::move(*t.hookError));
  if (t.untrusted) return named(std::move(*t.untrusted));
  CURLcode rc = *result;
  if (rc == CURLE_WRITE_ERROR && (t.truncated || t.skipped)) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (t.refused && rc == CURLE_COULDNT_CONNECT) return named(std::move(*t.refused));
    if (auto err = ctx.Err()) return named(std::move(*err));
    return named(transferError(rc, t.errorText, proxy));
  }
  Hop hop;
  hop.status = t.status;
  if (hop.status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &hop.status);
  if (t.redirecting()) hop.location = std::move(t.location);
  hop.body = std::move(t.collected);
  hop.truncated = t.truncated;
  return hop;
}

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

Result<std::shared_ptr<HttpsClient>> HttpsClient::Create(HttpsOptions options) {
  RETURN_IF_ERROR(globalInit());
  ASSIGN_OR_RETURN(auto trust, Trust::Load(options.extraCAFile));
  const bool ownLookup = static_cast<bool>(options.addresses);
  auto impl = std::make_unique<Impl>(std::move(options), std::move(trust));
  CURLSH* share = curl_share_init();
  if (share == nullptr) return Err("start HTTP client: out of memory");
  impl->share.handle = share;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, ShareLocks::lock);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, ShareLocks::unlock);
  curl_share_setopt(share, CURLSHOPT_USERDATA, &impl->locks);
  // TLS sessions are shared by every session, and so are name lookups unless the caller
  // pins the addresses of each request itself (a shared entry could then carry another
  // request's addresses). Connections are not shared: curl does not support driving one
  // connection cache from several threads.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  if (!ownLookup) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

Result<Response> HttpsClient::Do(const Context& ctx, const Request& request) const {
  std::string method = request.method;
  std::string url = request.url;
  if (auto err = ctx.Err()) return Err(Wrap(describe(method, url), *err));
  // A line break in a header value would let the value smuggle further headers in.
  constexpr std::string_view kForbidden("\r\n\0", 3);
  for (const auto& [name, value] : request.headers) {
    const bool badName = name.empty() || name.find_first_of(kForbidden) != std::string::npos ||
                         name.find(':') != std::string::npos;
    if (badName || value.find_first_of(kForbidden) != std::string::npos) {
      return Err(Wrap(describe(method, url), Errorf("invalid header field value for {}", Quote(name))));
    }
  }
  std::optional<SteadyClock::time_point> deadline;
  if (request.limits.exchange.count() > 0) deadline = SteadyClock::now() + request.limits.exchange;

  ASSIGN_OR_RETURN(std::unique_ptr<Session> session, impl_->pool.Acquire());
  Defer giveBack([&] { impl_->pool.Release(std::move(session)); });

  std::optional<std::string> body = request.body;
  for (int requests = 1;; ++requests) {
    ASSIGN_OR_RETURN(Hop hop, impl_->exchangeOne(ctx, *session, method, url, request, body, deadline));
    if (hop.location.empty()) return Response{hop.status, std::move(hop.body), hop.truncated};
    auto target = ResolveReference(url, hop.location);
    if (!target) return Err(Wrap(describe(request.method, url), std::move(target).error()));
    const Redirect redirect{*target, hop.status, requests};
    if (auto allowed = impl_->options.redirect(ctx, redirect); !allowed) {
      return Err(Wrap(describe(request.method, *target), std::move(allowed).error()));
    }
    // 301, 302 and 303 turn into a GET without a body, as browsers do; 307 and 308 repeat
    // the request as it was.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      method = "GET";
      body.reset();
    }
    url = std::move(*target);
  }
}

}  // namespace calverin::net
