/*
 * Sends HTTPS requests through libcurl and follows redirects itself, so that a caller's check can
 * refuse each target before it is contacted. Do validates the headers, borrows a Session from the
 * pool and calls perform once per hop until an answer is not a redirect, all under one deadline.
 * perform drives a curl multi handle in a loop that also watches the context and the time limits,
 * while the curl callbacks record headers and body in a Hop. Sessions keep their own connections,
 * and a locked curl share gives them common name lookups and TLS sessions. Create must have set up
 * libcurl, the CA bundle and the share before the first exchange.
 */
#include "cloud/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "core/defer.h"

namespace calverin::cloud {
namespace {

using namespace std::chrono_literals;

// The result is kept, so if libcurl fails to start, each later Create reports the same error.
Status GlobalInit() {
  // A function-local static runs once, even when several clients start at the same time.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return Err(Errorf("initialise libcurl: {}", curl_easy_strerror(rc)));
  return OkStatus();
}

// Folds ASCII letters only and does not depend on the locale. Giving std::equal both ends makes
// texts of different length unequal instead of reading past the shorter one.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    return x == y;
  });
}

// Returns a view into `s`, so the text behind it must stay alive. Line ends count as space, which
// lets OnHeader recognise the blank line that closes the headers.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Other 3xx statuses, such as 300 and 304, are not followed and reach the caller as ordinary
// responses.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whole seconds are written as such: 15000 gives "15s", while 1500 gives "1500ms".
std::string FormatDuration(Duration d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The request part of error texts. The URL goes through RedactedURL first, which masks a password
// in it.
std::string Describe(const std::string& method, const std::string& url) {
  return fmt::format("{} {}", method, Quote(RedactedURL(url)));
}

// Per-request state that curl's callbacks fill in.
struct Hop {
  // The callbacks ask this handle for the status code of the response being read.
  CURL* easy = nullptr;
  bool readSuccessBody = true;
  // Upper limit for `body`; OnWrite never stores more.
  size_t cap = 0;
  std::string body;
  bool truncated = false;  // stopped at the cap
  bool skipped = false;    // stopped because the body is not wanted
  // Set at the first piece of body, when `keep` is chosen; later pieces follow the same choice.
  bool decided = false;
  bool keep = false;
  // Empty until a connection is ready and the request is about to go out, so connecting does not
  // count against the header time limit.
  std::optional<SteadyClock::time_point> sentAt;
  bool headersDone = false;
  bool declaresBody = false;  // Content-Length above zero or a transfer coding
  std::string location;
  char errbuf[CURL_ERROR_SIZE] = {};
};

// curl passes one complete header line per call, without a terminating zero, hence the explicit
// length. Returning anything other than `n` would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx one): forget the previous one's headers.
    hop->location.clear();
    hop->headersDone = false;
    hop->declaresBody = false;
  } else if (TrimSpace(line).empty()) {
    // The blank line ends one header block. After an interim 100 the flag stays false, so the
    // header time limit keeps running until the final response, say a 200, has its headers.
    long code = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) hop->headersDone = true;
    // curl reads no body after 204 or 304 whatever the headers say; a body the server sent
    // anyway would be taken for the next response on this connection, so it is not reused.
    if ((code == 204 || code == 304) && hop->declaresBody) {
      curl_easy_setopt(hop->easy, CURLOPT_FORBID_REUSE, 1L);
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = TrimSpace(line.substr(0, colon));
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualFold(name, "location")) {
      hop->location = value;
    } else if (EqualFold(name, "content-length")) {
      // A 204 with "Content-Length: 0" leaves the flag unset, so its connection may still be
      // reused.
      if (value != "0") hop->declaresBody = true;
    } else if (EqualFold(name, "transfer-encoding")) {
      hop->declaresBody = true;
    }
  }
  return n;
}

// May run many times for one body. Returning less than `n` makes curl stop with CURLE_WRITE_ERROR;
// the `skipped` and `truncated` marks let perform tell such a stop from a real failure.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const size_t n = size * count;
  if (!hop->decided) {
    long code = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200 && code < 300) {
      hop->keep = hop->readSuccessBody && code != 204;
    } else {
      // A redirect that will be followed (or refused) needs no body; any other status is
      // explained by its body.
      hop->keep = !(IsRedirect(code) && !hop->location.empty());
    }
    hop->decided = true;
  }
  if (!hop->keep) {
    hop->skipped = true;
    return 0;  // ends the transfer without reading further
  }
  // Cannot underflow, as the body never grows past the cap. With a cap of 10 and 8 bytes held, a
  // piece of 5 adds 2 and marks the body truncated, while a piece of 2 fills it exactly and does
  // not.
  const size_t room = hop->cap - hop->body.size();
  if (n > room) {
    hop->body.append(data, room);
    hop->truncated = true;
    return 0;
  }
  hop->body.append(data, n);
  return n;
}

// curl calls this when the connection is ready, just before it sends the request, which starts the
// clock for the response headers.
int OnPrereq(void* user, char*, char*, int, int) {
  static_cast<Hop*>(user)->sentAt = SteadyClock::now();
  return CURL_PREREQFUNC_OK;
}

struct ShareLocks {
  // One mutex per kind of shared data, so a name lookup does not wait for a TLS session update.
  // curl's lock number is the index.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes;
};

// The requested access mode is ignored: readers lock exclusively too, which is stricter than curl
// asks for.
void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<ShareLocks*>(user)->mutexes[data].unlock();
}

struct ShareHandle {
  CURLSH* handle = nullptr;
  // curl refuses to free a share that is still in use, so the sessions attached to it must be gone
  // first.
  ~ShareHandle() {
    if (handle != nullptr) curl_share_cleanup(handle);
  }
};

// One connection cache with its easy handle; used by one exchange at a time.
struct Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  // Set by Release; it means nothing while the session is in use.
  SteadyClock::time_point idleSince;
  ~Session() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes the cached connections
  }
};

// Keeps idle sessions for reuse. The limit applies to stored sessions only: when none is idle,
// Acquire makes another instead of waiting, so the number in use at once follows the number of
// concurrent exchanges.
class SessionPool {
 public:
  // The total is divided among the idle sessions, with at least one connection each: 20 in total
  // and 10 per host give 2 connections per session, while 5 and 10 would give 0 and are raised to
  // 1.
  SessionPool(const HttpOptions& options)
      : maxIdle_(static_cast<size_t>(std::max(1, options.maxIdleConnsPerHost))),
        connsPerSession_(std::max(1L, static_cast<long>(options.maxIdleConns) /
                                          static_cast<long>(maxIdle_))),
        idleTimeout_(options.idleConnTimeout) {}

  Result<std::unique_ptr<Session>> Acquire() {
    std::vector<std::unique_ptr<Session>> expired;
    std::unique_ptr<Session> session;
    {
      std::lock_guard lock(mu_);
      // Pruning comes before the choice, so an expired session is not handed out.
      pruneLocked(expired);
      if (!idle_.empty()) {
        // The most recently used session is taken, as its connections are the likeliest to be
        // still open; the older ones are left to expire.
        session = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    expired.clear();  // closes their connections outside the lock
    if (session) return session;
    session = std::make_unique<Session>();
    session->multi = curl_multi_init();
    session->easy = curl_easy_init();
    // If only one of the two handles was made, the Session destructor frees it on return.
    if (session->multi == nullptr || session->easy == nullptr) {
      return Err("create HTTP session: out of memory");
    }
    curl_multi_setopt(session->multi, CURLMOPT_MAXCONNECTS, connsPerSession_);
    return session;
  }

  // Takes sessions back after failed exchanges too.
  void Release(std::unique_ptr<Session> session) {
    // Declared outside the locked block, so the dropped sessions close their connections after the
    // mutex is released.
    std::vector<std::unique_ptr<Session>> dropped;
    {
      std::lock_guard lock(mu_);
      // The time is taken under the lock. Taken earlier, two threads could append in the opposite
      // order of their times and break the oldest-first order that pruneLocked relies on.
      session->idleSince = SteadyClock::now();
      idle_.push_back(std::move(session));
      pruneLocked(dropped);
      while (idle_.size() > maxIdle_) {
        dropped.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
    }
  }

 private:
  // The caller must hold `mu_`. Expired sessions are moved to `out` rather than destroyed, so that
  // the caller can close them without the lock.
  void pruneLocked(std::vector<std::unique_ptr<Session>>& out) {
    const auto now = SteadyClock::now();
    // Oldest first, so the expired ones are at the front.
    auto firstLive = std::find_if(idle_.begin(), idle_.end(), [&](const auto& s) {
      // A session idle for exactly the timeout is still kept.
      return now - s->idleSince <= idleTimeout_;
    });
    std::move(idle_.begin(), firstLive, std::back_inserter(out));
    idle_.erase(idle_.begin(), firstLive);
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Session>> idle_;  // oldest first
  // Must stay declared before `connsPerSession_`, whose initialiser divides by it; members are
  // initialised in order of declaration.
  const size_t maxIdle_;
  const long connsPerSession_;
  const Duration idleTimeout_;
};

// Both forms of the redirect target are kept, so Do can tell a missing Location from one that curl
// could not resolve.
struct HopOutcome {
  long status = 0;
  std::string body;
  bool truncated = false;
  std::string location;     // the Location header as sent
  std::string redirectURL;  // Location resolved against the request URL
};

// Prefers curl's detailed message for this transfer and falls back to the general text of the
// code. The proxy is named only for failures to resolve or reach it, where the target host would
// mislead.
Error TransferError(CURLcode rc, const char* errbuf, const std::string& proxy) {
  std::string text(TrimSpace(errbuf));
  if (text.empty()) text = curl_easy_strerror(rc);
  if (!proxy.empty() && (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_PROXY)) {
    text = fmt::format("proxy {}: {}", RedactedProxy(proxy), text);
  }
  // Gives curl's own timeouts, such as the connect limit, the same cause as the limits checked in
  // perform, so callers can treat them alike.
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::WithCause(text, Error::DeadlineExceeded());
  return Error(text);
}

}  // namespace

struct HttpClient::Impl {
  // The pool reads the `options` member, not the emptied parameter, so `options` must stay
  // declared before `pool`.
  explicit Impl(HttpOptions o) : options(std::move(o)), pool(options) {}

  Status loadTrust();

  Result<HopOutcome> perform(const Context& ctx, Session& session, const std::string& method,
                             const std::string& url, const HttpRequest& request,
                             const std::optional<std::string>& body,
                             SteadyClock::time_point deadline) const;

  HttpOptions options;
  // Filled by loadTrust before the first exchange and not changed after, because curl reads it in
  // place without a copy.
  std::string caBundle;  // the system bundle and the extra CAs, when extra CAs are given
  ShareLocks locks;   // outlives the share
  ShareHandle share;  // outlives every session
  mutable SessionPool pool;  // destroyed first: closes the idle connections
};

Result<HopOutcome> HttpClient::Impl::perform(const Context& ctx, Session& session,
                                             const std::string& method, const std::string& url,
                                             const HttpRequest& request,
                                             const std::optional<std::string>& body,
                                             SteadyClock::time_point deadline) const {
  // Errors name the method the caller asked for, whatever a redirect turned it into.
  const std::string what = Describe(request.method, url);
  // The session must belong to this call alone, as curl handles cannot be used from two threads at
  // once.
  CURL* easy = session.easy;
  // Clears the options of the previous exchange; the open connections belong to the multi handle
  // and survive.
  curl_easy_reset(easy);

  Hop hop;
  hop.easy = easy;
  hop.readSuccessBody = request.readSuccessBody;
  hop.cap = options.maxBodyBytes;

  curl_slist* headers = nullptr;
  // Deferred actions run in reverse order, so the handle is detached below before this list, which
  // curl does not copy, is freed.
  Defer freeHeaders([&] { curl_slist_free_all(headers); });
  bool headersOK = true;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers, line.c_str());
    // On failure the old list is kept, so what was built so far is still freed.
    if (next == nullptr) headersOK = false;
    else headers = next;
  };
  for (const auto& [name, value] : request.headers) addHeader(name + ": " + value);
  // "Name:" with nothing after it removes a header curl would add by itself.
  addHeader(body ? "Content-Type: " + request.contentType : std::string("Content-Type:"));
  // Keeps curl from sending "Expect: 100-continue" with larger bodies and waiting for the server's
  // go-ahead.
  addHeader("Expect:");
  if (!headersOK) return Err(Wrap(what, Error("build request headers: out of memory")));

  // Chosen anew for each hop, as a redirect may lead to a host or port with a different proxy
  // rule.
  const auto parts = ParseURL(url);
  const std::string proxy =
      parts ? ProxyFor(options.proxies, parts->scheme, parts->host, parts->port) : std::string();

  CURLcode rc = CURLE_OK;
  // After the first failure the remaining options are skipped, so `rc` still names the original
  // error when it is checked below.
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy, option, value);
  };
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share.handle);
  set(CURLOPT_ERRORBUFFER, hop.errbuf);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  set(CURLOPT_MAXAGE_CONN,
      std::max(1L, static_cast<long>((options.idleConnTimeout.count() + 999) / 1000)));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_ACCEPT_ENCODING, "");
  // Set explicitly (an empty text means a direct connection) so that curl does not apply
  // its own reading of the environment on top of ours.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, &hop);
  set(CURLOPT_WRITEFUNCTION, OnWrite);
  set(CURLOPT_WRITEDATA, &hop);
  set(CURLOPT_PREREQFUNCTION, OnPrereq);
  set(CURLOPT_PREREQDATA, &hop);
  // Points into `caBundle` without copying it. With no extra CAs the option is not set and curl
  // uses its default certificates.
  curl_blob caBlob{const_cast<char*>(caBundle.data()), caBundle.size(),
                   CURL_BLOB_NOCOPY};
  if (!caBundle.empty()) set(CURLOPT_CAINFO_BLOB, &caBlob);
  if (method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    set(CURLOPT_POSTFIELDS, body ? body->data() : "");
  } else {
    // Only GET and POST are supported; anything else, HEAD included, ends here before any traffic.
    return Err(Wrap(what, Errorf("unsupported method {}", Quote(method))));
  }
  if (rc != CURLE_OK) {
    return Err(Wrap(what, Errorf("configure request: {}", curl_easy_strerror(rc))));
  }

  if (CURLMcode mc = curl_multi_add_handle(session.multi, easy); mc != CURLM_OK) {
    return Err(Wrap(what, Error(curl_multi_strerror(mc))));
  }
  // Removing the handle hands a finished connection back to the session's cache, or closes
  // one that is still mid-transfer.
  Defer detach([&] { curl_multi_remove_handle(session.multi, easy); });
  // The callback may run on another thread, and curl_multi_wakeup is the multi call that allows
  // this. It only interrupts the poll; the loop then finds the context's error itself.
  DoneRegistration wake = ctx.OnDone([multi = session.multi] { curl_multi_wakeup(multi); });

  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(session.multi, &running); mc != CURLM_OK) {
      return Err(Wrap(what, Error(curl_multi_strerror(mc))));
    }
    // Checked before cancellation and time limits, so a transfer that finished in this round
    // counts even if the deadline has just passed.
    if (running == 0) break;
    if (auto err = ctx.Err()) return Err(Wrap(what, *err));
    const auto now = SteadyClock::now();
    if (now >= deadline) {
      const std::string text = fmt::format("exchange exceeded its time limit of {}",
                                           FormatDuration(options.exchangeTimeout));
      return Err(Wrap(what, Error::WithCause(text, Error::DeadlineExceeded())));
    }
    // Sleeps for a second at most, or less when a limit falls due sooner. Activity on the
    // connection ends the poll earlier.
    auto wakeAt = std::min(deadline, now + 1s);
    if (hop.sentAt && !hop.headersDone) {
      const auto headerDeadline = *hop.sentAt + options.responseHeaderTimeout;
      if (now >= headerDeadline) {
        const std::string text =
            fmt::format("no response headers within {} of sending the request",
                        FormatDuration(options.responseHeaderTimeout));
        return Err(Wrap(what, Error::WithCause(text, Error::DeadlineExceeded())));
      }
      wakeAt = std::min(wakeAt, headerDeadline);
    }
    // Rounded up and at least 1, so that 0.4 ms left waits 1 ms instead of polling with no wait
    // until the limit is reached.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wakeAt - now).count();
    if (CURLMcode mc = curl_multi_poll(session.multi, nullptr, 0,
                                       static_cast<int>(std::clamp<long long>(wait, 1, 1000)),
                                       nullptr);
        mc != CURLM_OK) {
      return Err(Wrap(what, Error(curl_multi_strerror(mc))));
    }
  }

  // Stays empty if curl reports no finished transfer for this handle, which is treated as an error
  // rather than a response.
  std::optional<CURLcode> result;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(session.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) result = msg->data.result;
  }
  if (!result) return Err(Wrap(what, Error("transfer ended without a result")));
  // OnWrite stopped the transfer itself, so the response is valid with the body kept so far.
  // Without a mark the write error stands.
  if (*result == CURLE_WRITE_ERROR && (hop.truncated || hop.skipped)) result = CURLE_OK;
  if (*result != CURLE_OK) return Err(Wrap(what, TransferError(*result, hop.errbuf, proxy)));

  HopOutcome out;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &out.status);
  out.body = std::move(hop.body);
  out.truncated = hop.truncated;
  out.location = std::move(hop.location);
  char* redirect = nullptr;
  // curl builds this URL because it was told not to follow redirects. The text belongs to the easy
  // handle and is copied before the handle is used again.
  if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
    out.redirectURL = redirect;
  }
  return out;
}

Status HttpClient::Impl::loadTrust() {
  if (options.extraCAs.empty()) return OkStatus();
  // A CA blob replaces curl's default bundle file, so the system bundle goes into the blob
  // too. curl's default certificate directory, where it has one, stays in use as well.
  CURL* probe = curl_easy_init();
  if (probe == nullptr) return Err("create HTTP client: out of memory");
  Defer cleanup([probe] { curl_easy_cleanup(probe); });
  char* systemBundle = nullptr;
  if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &systemBundle) == CURLE_OK && systemBundle) {
    // A system bundle that cannot be opened is passed over, and the blob then holds the extra CAs
    // alone.
    std::ifstream in(systemBundle, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      caBundle = text.str();
      // Without the line break, the last certificate's end line would run into the first line of
      // the extra CAs.
      if (!caBundle.empty() && caBundle.back() != '\n') caBundle.push_back('\n');
    }
  }
  caBundle += options.extraCAs;
  return OkStatus();
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting the Impl needs its full type.
HttpClient::~HttpClient() = default;

const HttpOptions& HttpClient::options() const { return impl_->options; }

Result<std::shared_ptr<HttpClient>> HttpClient::Create(HttpOptions options) {
  // Must come before any other curl call, including the probe in loadTrust.
  RETURN_IF_ERROR(GlobalInit());
  auto impl = std::make_unique<Impl>(std::move(options));
  RETURN_IF_ERROR(impl->loadTrust());
  CURLSH* share = curl_share_init();
  if (share == nullptr) return Err("create HTTP client: out of memory");
  impl->share.handle = share;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  // The address stays valid when `impl` is moved below, as only the pointer moves and not the
  // Impl.
  curl_share_setopt(share, CURLSHOPT_USERDATA, &impl->locks);
  // Name lookups and TLS sessions are shared by every session; connections are not, as
  // curl does not support driving one connection cache from several threads.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) const {
  const auto& options = impl_->options;
  // Set once, so redirects share the limit instead of each getting a new one.
  const auto deadline = SteadyClock::now() + options.exchangeTimeout;
  // Working copies that redirects may change; `request` itself keeps the original method for error
  // texts.
  std::string method = request.method;
  std::string url = request.url;
  if (auto err = ctx.Err()) return Err(Wrap(Describe(method, url), *err));
  // A line break in a header value would let the value smuggle further headers in.
  constexpr std::string_view kForbidden("\r\n\0", 3);
  for (const auto& [name, value] : request.headers) {
    // A colon in the name would shift the split: the name "A:B" would arrive as header "A".
    const bool badName = name.empty() || name.find_first_of(kForbidden) != std::string::npos ||
                         name.find(':') != std::string::npos;
    if (badName || value.find_first_of(kForbidden) != std::string::npos) {
      return Err(Wrap(Describe(method, url),
                      Errorf("invalid header field value for {}", Quote(name))));
    }
  }

  ASSIGN_OR_RETURN(std::unique_ptr<Session> session, impl_->pool.Acquire());
  // Runs on every way out, errors included. All hops use the one session, so a redirect to the
  // same host can reuse its connection.
  Defer giveBack([&] { impl_->pool.Release(std::move(session)); });

  std::optional<std::string> body = request.body;
  // Counts the requests sent, so the check sees 1 at the first redirect. There is no limit on hops
  // here: only the check, an error or the deadline ends a chain of redirects.
  for (int requests = 1;; ++requests) {
    ASSIGN_OR_RETURN(HopOutcome hop,
                     impl_->perform(ctx, *session, method, url, request, body, deadline));
    // A redirect status without a Location is a final response and keeps its body.
    if (!IsRedirect(hop.status) || hop.location.empty()) {
      return HttpResponse{hop.status, std::move(hop.body), hop.truncated};
    }
    if (hop.redirectURL.empty()) {
      return Err(Wrap(Describe(request.method, url),
                      Errorf("parse redirect location {}", Quote(hop.location))));
    }
    // With no check set, each redirect is followed. The request's headers go along on every hop,
    // so the check is where a caller limits which hosts receive them.
    if (options.checkRedirect) {
      if (auto allowed = options.checkRedirect(hop.redirectURL, requests); !allowed) {
        return Err(Wrap(Describe(request.method, hop.redirectURL), std::move(allowed).error()));
      }
    }
    // 301, 302 and 303 turn into a GET without a body, as browsers do; 307 and 308 repeat
    // the request as it was.
    if (hop.status == 301 || hop.status == 302 || hop.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      // Also makes the next hop drop the Content-Type header.
      body.reset();
    }
    url = std::move(hop.redirectURL);
  }
}

// Returns nothing for text that curl cannot parse, including a URL without a scheme. A part that
// is absent comes back as an empty string.
std::optional<URLParts> ParseURL(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  Defer cleanup([h] { curl_url_cleanup(h); });
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [h](CURLUPart part, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(h, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    // curl allocated the text, so curl has to free it, after the copy is made.
    curl_free(value);
    return out;
  };
  // The port is filled in from the scheme when the URL has none, so an https URL gives "443".
  URLParts parts{get(CURLUPART_SCHEME, 0), get(CURLUPART_HOST, 0),
                 get(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
  for (char& c : parts.scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // IPv6 hosts lose their brackets: "[::1]" becomes "::1".
  if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']') {
    parts.host = parts.host.substr(1, parts.host.size() - 2);
  }
  return parts;
}

std::string RedactedURL(const std::string& url) {
  CURLU* h = curl_url();
  if (h == nullptr) return url;
  Defer cleanup([h] { curl_url_cleanup(h); });
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return url;
  char* password = nullptr;
  if (curl_url_get(h, CURLUPART_PASSWORD, &password, 0) != CURLUE_OK || password == nullptr) {
    return url;
  }
  curl_free(password);
  if (curl_url_set(h, CURLUPART_PASSWORD, "xxxxx", 0) != CURLUE_OK) return url;
  char* out = nullptr;
  if (curl_url_get(h, CURLUPART_URL, &out, 0) != CURLUE_OK || out == nullptr) return url;
  std::string redacted(out);
  curl_free(out);
  return redacted;
}

}  // namespace calverin::cloud
