#include "render/fetch.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "calverin/build_settings.h"
#include "core/defer.h"
#include "render/fetch_socket.h"
#include "render/fetch_url.h"
#include "render/image_decode.h"

namespace calverin::render {

namespace {

constexpr size_t kMaxIdleSessions = 4;
constexpr int kMaxRequests = 3;  // the first request and two redirects
// libcurl's own limits stand behind ours, a little later, so that our clearer errors win.
constexpr std::chrono::milliseconds kBackstop{1000};

Status curlGlobalInit() {
  static std::once_flag once;
  static CURLcode rc = CURLE_OK;
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (rc != CURLE_OK) return Err(fmt::format("start HTTP client: {}", curl_easy_strerror(rc)));
  return OkStatus();
}

long millis(std::chrono::steady_clock::duration d) {
  return static_cast<long>(std::max<long long>(
      1, std::chrono::ceil<std::chrono::milliseconds>(d).count()));
}

}  // namespace

// The extra trust anchors as PEM text, checked once when the fetcher is made. Each TLS
// context parses its own copies, so no certificate object is shared between the threads
// that verify connections at the same time.
struct SecureImageFetcher::TrustAnchors {
  std::string pem;
};

// One libcurl transfer handle with its own connection cache. Sessions are used by one
// fetch at a time and kept idle in the pool between fetches.
struct SecureImageFetcher::Session {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Session() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

namespace {

// Calls fn for each certificate in the PEM text; the count of certificates read.
template <typename Fn>
size_t forEachCertificate(const std::string& pem, Fn fn) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  size_t count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    fn(cert);
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return count;
}

Result<std::shared_ptr<const SecureImageFetcher::TrustAnchors>> loadTrustAnchors(
    const std::string& file) {
  auto anchors = std::make_shared<SecureImageFetcher::TrustAnchors>();
  if (file.empty()) return anchors;
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(Wrap(fmt::format("read extra CA file {}", file), LastSystemError()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err(Wrap(fmt::format("read extra CA file {}", file), LastSystemError()));
  anchors->pem = text.str();
  if (forEachCertificate(anchors->pem, [](X509*) {}) == 0) {
    return Err(fmt::format("read extra CA file {}: no certificates found", file));
  }
  return anchors;
}

extern "C" CURLcode onSSLContext(CURL*, void* sslctx, void* userptr) {
  const auto* anchors = static_cast<const SecureImageFetcher::TrustAnchors*>(userptr);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslctx));
  // The store takes its own reference; duplicates are harmless.
  forEachCertificate(anchors->pem, [store](X509* cert) { X509_STORE_add_cert(store, cert); });
  ERR_clear_error();
  return CURLE_OK;
}

// Everything one request touches from libcurl's callbacks; lives on the stack of runHop.
struct Transfer {
  CURL* easy = nullptr;
  const AddressPolicy* allowed = nullptr;
  const std::vector<IPAddress>* pinned = nullptr;
  bool refusedAddress = false;
  // The sockets opened for this request, and when the first TCP connection stood: libcurl
  // reports its connect time only after the TLS handshake, and the two have separate limits.
  std::vector<curl_socket_t> sockets;
  std::optional<SteadyClock::time_point> tcpConnectedAt;
  bool headersDone = false;
  long status = 0;
  enum class Stop { kNone, kRedirect, kStatus, kTooLarge } stop = Stop::kNone;
  std::string location;
  std::string body;
  char errorText[CURL_ERROR_SIZE] = {0};
};

// The last check, on the very address libcurl is about to connect to: it must be one we
// resolved and checked for this request, and allowed. Nothing connects otherwise.
extern "C" curl_socket_t onOpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const auto ip = IPFromSockaddr(&address->addr, address->addrlen);
  if (!ip || !(*t->allowed)(*ip) ||
      std::find(t->pinned->begin(), t->pinned->end(), *ip) == t->pinned->end()) {
    t->refusedAddress = true;
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t socket = openStreamSocket(address->family, address->socktype, address->protocol);
  if (socket != CURL_SOCKET_BAD) t->sockets.push_back(socket);
  return socket;
}

bool isFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    const char a = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// Decides at the end of the response headers: redirect, wrong status or announced size
// stop the transfer before any of the body is read.
extern "C" size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  if (t->headersDone) return length;  // trailers
  const std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t->location.clear();  // a new response (after an interim one) starts
    return length;
  }
  if (startsWithNoCase(line, "location:")) {
    t->location = std::string(trim(line.substr(9)));
    return length;
  }
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return length;  // an interim response; more follow
  t->headersDone = true;
  t->status = status;
  if (isFollowedRedirect(status) && !t->location.empty()) {
    t->stop = Transfer::Stop::kRedirect;
    return 0;
  }
  if (status != 200) {
    t->stop = Transfer::Stop::kStatus;
    return 0;
  }
  curl_off_t announced = -1;
  curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
  if (announced > static_cast<curl_off_t>(kMaxImageBytes)) {
    t->stop = Transfer::Stop::kTooLarge;
    return 0;
  }
  if (announced > 0) t->body.reserve(static_cast<size_t>(announced));
  return length;
}

bool hasScheme(std::string_view reference) {
  const size_t colon = reference.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = reference[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return false;
  }
  return true;
}

// The absolute form of a Location value, resolved against the URL that sent it.
Result<std::string> resolveReference(const std::string& base, const std::string& reference) {
  CURLU* h = curl_url();
  if (h == nullptr) return Err("out of memory");
  Defer cleanup([&] { curl_url_cleanup(h); });
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, base.c_str(), 0);
  if (rc == CURLUE_OK) rc = curl_url_set(h, CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* out = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_URL, &out, 0);
  if (rc != CURLUE_OK) {
    return Err(fmt::format("parse {}: {}", Quote(reference), curl_url_strerror(rc)));
  }
  std::string url(out);
  curl_free(out);
  return url;
}

extern "C" size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t length = size * count;
  if (length > kMaxImageBytes - t->body.size()) {
    t->stop = Transfer::Stop::kTooLarge;
    return 0;
  }
  t->body.append(data, length);
  return length;
}

// Sets one option; the name appears in the error when libcurl refuses it.
template <typename T>
Status setOption(CURL* easy, CURLoption option, T value, std::string_view name) {
  if (const CURLcode rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK) {
    return Err(fmt::format("set HTTP client option {}: {}", name, curl_easy_strerror(rc)));
  }
  return OkStatus();
}

std::string resolveTarget(const std::vector<IPAddress>& addresses) {
  std::string out;
  for (const IPAddress& ip : addresses) {
    if (!out.empty()) out += ',';
    out += ip.is4() ? ip.ToString() : "[" + ip.ToString() + "]";
  }
  return out;
}

struct Phase {
  SteadyClock::time_point deadline;
  const char* timeoutMessage;  // null: only the overall limit applies
};

// Which limit applies now: connecting, then the TLS handshake, then waiting for headers.
// libcurl's timestamps count microseconds from the start of the request.
Phase currentPhase(CURL* easy, Transfer& t, SteadyClock::time_point start,
                   const ImageFetchOptions& options) {
  if (t.headersDone) return {SteadyClock::time_point::max(), nullptr};
  curl_off_t secured = 0, sent = 0;
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &secured);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
  if (sent > 0) {
    return {start + std::chrono::microseconds(sent) + options.responseHeaderTimeout,
            "timed out awaiting response headers"};
  }
  if (secured > 0) return {SteadyClock::time_point::max(), nullptr};
  if (!t.tcpConnectedAt && std::any_of(t.sockets.begin(), t.sockets.end(), socketConnected)) {
    t.tcpConnectedAt = SteadyClock::now();
  }
  if (t.tcpConnectedAt) return {*t.tcpConnectedAt + options.tlsHandshakeTimeout, "TLS handshake timed out"};
  return {start + options.connectTimeout, "connection timed out"};
}

}  // namespace

Result<std::unique_ptr<SecureImageFetcher>> SecureImageFetcher::Create(ImageFetchOptions options) {
  RETURN_IF_ERROR(curlGlobalInit());
  std::string caFile = options.extraCAFile;
  if (caFile.empty() && options.useBuildExtraCA) caFile = std::string(build::kExtraCAFile);
  ASSIGN_OR_RETURN(auto anchors, loadTrustAnchors(caFile));
  return std::unique_ptr<SecureImageFetcher>(new SecureImageFetcher(std::move(options), std::move(anchors)));
}

SecureImageFetcher::SecureImageFetcher(ImageFetchOptions options,
                                       std::shared_ptr<const TrustAnchors> anchors)
    : options_(std::move(options)),
      resolver_(options_.resolver ? options_.resolver : NewSystemResolver()),
      policy_(options_.addressPolicy ? options_.addressPolicy : AddressPolicy(isPublicIP)),
      anchors_(std::move(anchors)) {}

SecureImageFetcher::~SecureImageFetcher() = default;

std::unique_ptr<SecureImageFetcher::Session> SecureImageFetcher::acquireSession() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      auto session = std::move(idle_.back());
      idle_.pop_back();
      return session;
    }
  }
  auto session = std::make_unique<Session>();
  session->multi = curl_multi_init();
  session->easy = curl_easy_init();
  if (session->multi == nullptr || session->easy == nullptr) return nullptr;
  return session;
}

void SecureImageFetcher::releaseSession(std::unique_ptr<Session> session) {
  std::lock_guard lock(poolMu_);
  if (idle_.size() < kMaxIdleSessions) idle_.push_back(std::move(session));
  // otherwise the session (and its connections) closes as it goes out of scope
}

namespace {

struct Hop {
  bool redirect = false;
  std::string location;
  std::string body;
};

// One request: connect only to the checked addresses, send the GET, and stop at the
// headers unless they announce an acceptable body.
Result<Hop> runHop(const Context& ctx, CURLM* multi, CURL* easy, const ImageURL& url,
                   Resolver& resolver, const AddressPolicy& allowed,
                   const SecureImageFetcher::TrustAnchors& anchors,
                   const ImageFetchOptions& options) {
  const auto transportError = [&](Error cause) { return Wrap(fmt::format("get {}", Quote(url.text)), std::move(cause)); };
  auto pinned = resolvePublicAddresses(ctx, url, resolver, allowed);
  if (!pinned) return Err(transportError(pinned.error()));

  Transfer t;
  t.easy = easy;
  t.allowed = &allowed;
  t.pinned = &*pinned;

  // libcurl never resolves names itself here: it finds exactly our addresses in its
  // cache (a stale entry from an earlier fetch is dropped first).
  curl_slist* resolve = nullptr;
  Defer freeResolve([&] { curl_slist_free_all(resolve); });
  if (!url.literal) {
    std::vector<std::string> names{url.host};
    if (url.host.size() > 1 && url.host.back() == '.') names.push_back(url.host.substr(0, url.host.size() - 1));
    for (const std::string& name : names) {
      resolve = curl_slist_append(resolve, fmt::format("-{}:{}", name, url.port).c_str());
      resolve = curl_slist_append(resolve, fmt::format("{}:{}:{}", name, url.port, resolveTarget(*pinned)).c_str());
      if (resolve == nullptr) return Err(transportError(Error("out of memory")));
    }
  }

  const auto remaining = ctx.Remaining().value_or(options.overallTimeout);
  curl_easy_reset(easy);
  // On every way out, drop the pointers into this frame that the handle would otherwise
  // keep while it idles in the pool.
  Defer clearHandle([&] { curl_easy_reset(easy); });
  const auto configure = [&]() -> Status {
    RETURN_IF_ERROR(setOption(easy, CURLOPT_URL, url.text.c_str(), "URL"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_HTTPGET, 1L, "HTTPGET"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_PROTOCOLS_STR, "https", "PROTOCOLS_STR"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https", "REDIR_PROTOCOLS_STR"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_FOLLOWLOCATION, 0L, "FOLLOWLOCATION"));
    // Never through a proxy, whatever the environment says: the proxy would connect to
    // addresses we never checked.
    RETURN_IF_ERROR(setOption(easy, CURLOPT_PROXY, "", "PROXY"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_NOPROXY, "*", "NOPROXY"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_NOSIGNAL, 1L, "NOSIGNAL"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_SSL_VERIFYPEER, 1L, "SSL_VERIFYPEER"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_SSL_VERIFYHOST, 2L, "SSL_VERIFYHOST"));
    if (resolve != nullptr) RETURN_IF_ERROR(setOption(easy, CURLOPT_RESOLVE, resolve, "RESOLVE"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket, "OPENSOCKETFUNCTION"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_OPENSOCKETDATA, static_cast<void*>(&t), "OPENSOCKETDATA"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_HEADERFUNCTION, onHeader, "HEADERFUNCTION"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_HEADERDATA, static_cast<void*>(&t), "HEADERDATA"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_WRITEFUNCTION, onBody, "WRITEFUNCTION"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_WRITEDATA, static_cast<void*>(&t), "WRITEDATA"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_ERRORBUFFER, t.errorText, "ERRORBUFFER"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_CONNECTTIMEOUT_MS,
                              millis(options.connectTimeout + options.tlsHandshakeTimeout + kBackstop),
                              "CONNECTTIMEOUT_MS"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_TIMEOUT_MS, millis(remaining + kBackstop), "TIMEOUT_MS"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_TCP_KEEPALIVE, 1L, "TCP_KEEPALIVE"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keepAlive.count()), "TCP_KEEPIDLE"));
    RETURN_IF_ERROR(setOption(easy, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.keepAlive.count()), "TCP_KEEPINTVL"));
    if (!anchors.pem.empty()) {
      RETURN_IF_ERROR(setOption(easy, CURLOPT_SSL_CTX_FUNCTION, onSSLContext, "SSL_CTX_FUNCTION"));
      RETURN_IF_ERROR(setOption(easy, CURLOPT_SSL_CTX_DATA, const_cast<void*>(static_cast<const void*>(&anchors)), "SSL_CTX_DATA"));
    }
    return OkStatus();
  };
  if (auto st = configure(); !st) return Err(transportError(st.error()));

  if (const CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
    return Err(transportError(Error(curl_multi_strerror(mc))));
  }
  // Removing an unfinished transfer closes its connection.
  Defer remove([&] { curl_multi_remove_handle(multi, easy); });
  // Ending the context wakes the wait below at once.
  auto wakeOnDone = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  const auto start = SteadyClock::now();
  CURLcode result = CURLE_OK;
  for (bool finished = false; !finished;) {
    if (auto err = ctx.Err()) return Err(transportError(*err));
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      return Err(transportError(Error(curl_multi_strerror(mc))));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        finished = true;
        result = msg->data.result;
      }
    }
    if (finished) break;
    const Phase phase = currentPhase(easy, t, start, options);
    const auto now = SteadyClock::now();
    if (phase.timeoutMessage != nullptr && now >= phase.deadline) {
      return Err(transportError(Error(phase.timeoutMessage)));
    }
    auto wait = std::chrono::steady_clock::duration(std::chrono::seconds(1));
    if (phase.timeoutMessage != nullptr) wait = std::min(wait, phase.deadline - now);
    if (const CURLMcode mc = curl_multi_poll(multi, nullptr, 0, static_cast<int>(millis(wait)), nullptr);
        mc != CURLM_OK) {
      return Err(transportError(Error(curl_multi_strerror(mc))));
    }
  }

  switch (t.stop) {
    case Transfer::Stop::kRedirect: {
      // An absolute target is taken as sent, so that the URL check sees exactly it.
      if (hasScheme(t.location)) return Hop{true, std::move(t.location), {}};
      auto target = resolveReference(url.text, t.location);
      if (!target) return Err(transportError(target.error()));
      return Hop{true, std::move(*target), {}};
    }
    case Transfer::Stop::kStatus:
      return Err(fmt::format("image returned HTTP {}", t.status));
    case Transfer::Stop::kTooLarge:
      return Err("image is too large");
    case Transfer::Stop::kNone:
      break;
  }
  if (result != CURLE_OK) {
    if (t.refusedAddress && result == CURLE_COULDNT_CONNECT) {
      return Err(transportError(PrivateAddressError()));
    }
    if (auto err = ctx.Err()) return Err(transportError(*err));
    const std::string detail = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(result);
    return Err(transportError(Error(detail)));
  }
  if (!t.headersDone || t.status != 200) {
    long status = t.status;
    if (status == 0) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return Err(fmt::format("image returned HTTP {}", status));
  }
  return Hop{false, {}, std::move(t.body)};
}

}  // namespace

Result<std::string> SecureImageFetcher::fetchBody(const Context& parent, std::string_view rawURL) {
  ASSIGN_OR_RETURN(ImageURL url, parseImageURL(rawURL));
  RETURN_IF_ERROR(parent.Check());
  // The time limit covers the whole fetch, the first URL check included.
  auto [ctx, cancel] = WithTimeout(parent, options_.overallTimeout);
  Defer stopTimer([&] { cancel(); });
  RETURN_IF_ERROR(validateRemoteURL(ctx, url, *resolver_, policy_));

  std::unique_ptr<Session> session = acquireSession();
  if (!session) return Err("start HTTP client: out of memory");
  Defer giveBack([&] { releaseSession(std::move(session)); });

  for (int requests = 1;; ++requests) {
    ASSIGN_OR_RETURN(Hop hop, runHop(ctx, session->multi, session->easy, url, *resolver_, policy_,
                                     *anchors_, options_));
    if (!hop.redirect) return std::move(hop.body);
    const auto redirectError = [&](Error cause) {
      return Err(Wrap(fmt::format("get {}", Quote(hop.location)), std::move(cause)));
    };
    if (requests >= kMaxRequests) return redirectError(Error("too many image redirects"));
    auto next = parseImageURL(hop.location);
    if (!next) return redirectError(next.error());
    if (auto st = validateRemoteURL(ctx, *next, *resolver_, policy_); !st) return redirectError(st.error());
    url = std::move(*next);
  }
}

Result<RgbaImage> SecureImageFetcher::Fetch(const Context& ctx, std::string_view url) {
  ASSIGN_OR_RETURN(const std::string body, fetchBody(ctx, url));
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Only the header is read first: a picture too large to decode is refused before any
  // pixel memory is taken.
  ASSIGN_OR_RETURN(const ImageHeader header, ReadImageHeader(bytes));
  if (!ImageSizeAllowed(header.width, header.height)) return Err(ImageTooLargeError());
  return DecodeImage(bytes);
}

}  // namespace calverin::render
