/*
 * Serves files below a root folder over HTTPS and misbehaves on request: a fault, set for one path
 * or for all, changes the size, bytes, target or pace of an answer, and a hold keeps requests
 * waiting. HandleAdmin changes this state under the mutex and wakes the waiters; the GET handler
 * reads it on the server's threads and records what it answered in a bounded list, which the admin
 * view shows. Stop must release the waiters before it joins, or a held request would block it.
 */
#include "sim_update_host.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "sim_request.h"

namespace calverin::cloudsim {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kServedPrefix = "/print-agent/windows/";
// HandleAdmin accepts just these names and the GET handler compares against the same literals, so
// a new fault needs an entry here, a branch there and a place in the refusal message.
constexpr std::string_view kFaults[] = {"none", "wrong_size", "wrong_digest", "redirect_off_origin", "not_found", "stall"};
constexpr size_t kKeptRequests = 1000;
constexpr size_t kPiece = 64 * 1024;

// Only plain names below the served folder: no "..", no hidden tricks.
bool SafeRelative(std::string_view rel) {
  if (rel.empty()) return false;
  for (std::string_view seg : Segments(rel)) {
    if (seg == "." || seg == "..") return false;
    for (char c : seg) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_';
      if (!plain) return false;
    }
  }
  // Segments drops empty parts, so the loop can't see extra slashes. A leading one matters most:
  // joining an absolute path to the root would discard the root.
  return !rel.starts_with('/') && !rel.ends_with('/') && rel.find("//") == std::string_view::npos;
}

}  // namespace

struct UpdateHost::Served {
  std::string at;
  std::string method;
  std::string path;
  int status = 0;
  std::string fault;
};

// Shared by the server's threads and the admin calls. Listen sets port before its thread starts,
// so the handler reads it without the lock.
struct UpdateHost::Impl {
  std::unique_ptr<httplib::SSLServer> http;
  std::thread thread;
  int port = 0;

  Mutex mu;
  CondVar changed;
  std::map<std::string, std::string> faults GUARDED_BY(mu);  // request path ("" for every path) -> fault
  bool held GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  std::deque<Served> served GUARDED_BY(mu);

  // An exact path outranks the entry for every path. "none" is not stored but erases an entry, so
  // clearing one path while the general fault is "stall" leaves that path stalling.
  std::string faultFor(const std::string& path) REQUIRES(mu) {
    if (auto it = faults.find(path); it != faults.end()) return it->second;
    if (auto it = faults.find(""); it != faults.end()) return it->second;
    return "none";
  }
  // Takes the mutex itself, so the caller must not hold it. The 1001st entry pushes out the
  // oldest.
  void record(Served s) {
    MutexLock lock(mu);
    served.push_back(std::move(s));
    if (served.size() > kKeptRequests) served.pop_front();
  }
};

UpdateHost::UpdateHost(fs::path root) : root_(std::move(root)), impl_(std::make_unique<Impl>()) {}

UpdateHost::~UpdateHost() { Stop(); }

int UpdateHost::port() const { return impl_->port; }

// May run twice, by hand and from the destructor; the second time there is no thread left to join.
// Since stopping is not reset, the host can't be used again afterwards.
void UpdateHost::Stop() {
  {
    MutexLock lock(impl_->mu);
    impl_->stopping = true;
    impl_->held = false;
  }
  impl_->changed.NotifyAll();
  if (impl_->http) impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Status UpdateHost::Listen(const ServerIdentity& identity, const std::string& host, int port, Logger& log) {
  X509* cert = identity.cert.get();
  EVP_PKEY* key = identity.key.get();
  // OpenSSL takes its own references to the certificate and key while the server is constructed,
  // so identity need not outlive this call.
  impl_->http = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 && SSL_CTX_use_certificate(&ctx, cert) == 1 &&
           SSL_CTX_use_PrivateKey(&ctx, key) == 1 && SSL_CTX_check_private_key(&ctx) == 1;
  });
  httplib::SSLServer& http = *impl_->http;
  if (!http.is_valid()) return Err("set up TLS: the server certificate was refused");
  // A held or stalled request occupies one of these 16 threads. HandleAdmin is not routed through
  // this server, so lifting a hold needs none of them.
  http.new_task_queue = [] { return new httplib::ThreadPool(16); };
  http.set_keep_alive_timeout(5);
  http.set_read_timeout(15);
  http.set_write_timeout(15);
  http.set_tcp_nodelay(true);

  Impl* impl = impl_.get();
  const fs::path root = root_;
  http.Get(".*", [impl, root](const httplib::Request& req, httplib::Response& res) {
    Served served{FormatTextTime(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())),
                  req.method, req.path, 0, ""};
    auto answer = [&](int status, std::string_view code, std::string_view message) {
      res.status = status;
      res.set_content(json::Encode(ErrorAnswer(status, code, message).body), "application/json");
      served.status = status;
      impl->record(served);
    };
    const std::string_view path = req.path;
    // The prefix stays part of the file's place: "/print-agent/windows/a.exe" is read from
    // print-agent/windows/a.exe below the root. Any other path becomes empty, which SafeRelative
    // refuses before the disk is touched.
    const std::string_view rel = path.starts_with(kServedPrefix) ? path.substr(1) : std::string_view();
    std::error_code ec;
    const fs::path file = root / std::string(rel);
    if (!SafeRelative(rel) || !fs::is_regular_file(file, ec)) return answer(404, "not_found", "no such file");

    std::string fault;
    bool stopping = false;
    {
      MutexLock lock(impl->mu);
      while (impl->held && !impl->stopping) impl->changed.Wait(lock);
      stopping = impl->stopping;
      // Looked up after the hold ends, so a fault set while the request was waiting still applies
      // to it.
      fault = impl->faultFor(req.path);
    }
    // Answered outside the lock: recording the request takes it again.
    if (stopping) return answer(503, "stopping", "the update host is stopping");
    // Set before the fault branches, so the record tells an injected 404 from a missing file,
    // whose fault stays empty.
    served.fault = fault;
    if (fault == "not_found") return answer(404, "not_found", "no such file");
    if (fault == "redirect_off_origin") {
      const std::string hostHeader = req.get_header_value("Host");
      const std::string other = hostHeader.starts_with("localhost") ? "127.0.0.1" : "localhost";
      res.set_redirect(fmt::format("https://{}:{}{}", other, impl->port, req.path), 302);
      served.status = 302;
      impl->record(served);
      return;
    }
    const auto size = static_cast<size_t>(fs::file_size(file, ec));
    // This is the announced length. With wrong_size a 100-byte file is announced as 101 and 101
    // bytes are sent, so the transfer itself completes.
    const size_t length = fault == "wrong_size" ? size + 1 : size;
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    const std::string type = file.extension() == ".json" ? "application/json" : "application/octet-stream";
    res.status = 200;
    served.status = 200;
    impl->record(served);
    const std::string requestPath = req.path;
    // Called repeatedly after the handler has returned, hence the captures by value; the stream is
    // shared because the provider must be copyable. Returning false ends the body early, though
    // the request is already recorded as 200.
    res.set_content_provider(length, type, [=](size_t offset, size_t want, httplib::DataSink& sink) {
      if (fault == "stall" && offset >= size / 2) {
        MutexLock lock(impl->mu);
        // Nothing more until the fault is lifted (or the host stops, which ends the body short).
        while (!impl->stopping && impl->faultFor(requestPath) == "stall") {
          // The timeout makes the loop check every 100 ms whether the client is still there, so an
          // abandoned download gives its thread back.
          impl->changed.WaitUntil(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
          if (!sink.is_writable()) return false;
        }
        if (impl->stopping) return false;
      }
      std::string piece;
      if (offset < size) {
        const size_t stop = fault == "stall" && offset < size / 2 ? size / 2 : size;
        // When stalling, a piece ends exactly at the halfway mark. A 200,000-byte file goes out as
        // at most 65,536 and then 34,464 bytes, and the call at offset 100,000 waits.
        piece.resize(std::min({want, kPiece, stop - offset}));
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (static_cast<size_t>(in->gcount()) != piece.size()) return false;
        // Flipping bits in the last byte changes the digest but keeps the length.
        if (fault == "wrong_digest" && offset + piece.size() == size) piece.back() = static_cast<char>(piece.back() ^ 0x5A);
      } else {
        piece = "\n";  // wrong_size: the extra byte
      }
      return sink.write(piece.data(), piece.size());
    });
  });
  http.set_logger([&log](const httplib::Request& req, const httplib::Response& res) {
    const std::string line = fmt::format("{} {}", req.method, req.target);
    if (res.status >= 400) {
      log.Warn("update host request", {{"request", line}, {"status", res.status}, {"remote", req.remote_addr}});
    } else {
      log.Info("update host request", {{"request", line}, {"status", res.status}, {"remote", req.remote_addr}});
    }
  });

  impl_->port = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  // Binding comes before the thread starts, so a port in use is reported here and port() is final
  // once Listen returns.
  if (impl_->port <= 0) return Err(Errorf("cannot listen on {}:{}", host, port));
  impl_->thread = std::thread([&http] { http.listen_after_bind(); });
  return OkStatus();
}

Answer UpdateHost::HandleAdmin(const HttpRequest& req, std::span<const std::string_view> segs) {
  // Locks the mutex itself, so the branches below close their own lock before calling it.
  auto view = [this] {
    MutexLock lock(impl_->mu);
    json::Value faults = json::Value::object();
    // "*" is for display only; a request names every path with an empty string.
    for (const auto& [path, fault] : impl_->faults) faults[path.empty() ? "*" : path] = fault;
    json::Value requests = json::Value::array();
    for (const auto& s : impl_->served) {
      requests.push_back({{"at", s.at}, {"method", s.method}, {"path", s.path}, {"status", s.status}, {"fault", s.fault}});
    }
    json::Value j = json::Value::object();
    j["root"] = root_.string();
    j["port"] = impl_->port;
    j["faults"] = std::move(faults);
    j["hold"] = impl_->held;
    j["requests"] = std::move(requests);
    return Answer{.status = 200, .body = std::move(j)};
  };
  if (segs.size() == 1) {
    if (req.method != "GET") return ErrorAnswer(405, "method_not_allowed", "use GET for this endpoint");
    return view();
  }
  if (segs.size() != 2 || (segs[1] != "faults" && segs[1] != "hold")) {
    return ErrorAnswer(404, "not_found", "no such endpoint");
  }
  if (req.method != "POST") return ErrorAnswer(405, "method_not_allowed", "use POST for this endpoint");
  auto body = ObjectBody(req);
  if (!body) return Invalid(body.error().Message());
  if (segs[1] == "hold") {
    bool hold = false;
    if (auto read = Required(*body, "hold", hold); !read) return Invalid(read.error().Message());
    {
      MutexLock lock(impl_->mu);
      if (hold && impl_->stopping) return ErrorAnswer(409, "shutting_down", "the simulator is stopping");
      impl_->held = hold;
    }
    impl_->changed.NotifyAll();
    return view();
  }
  std::string fault;
  std::string path;
  if (auto read = Required(*body, "fault", fault); !read) return Invalid(read.error().Message());
  if (auto read = json::Read(*body, "path", "path", path); !read) return Invalid(read.error().Message());
  if (std::find(std::begin(kFaults), std::end(kFaults), fault) == std::end(kFaults)) {
    return Invalid("fault must be none, wrong_size, wrong_digest, redirect_off_origin, not_found or stall");
  }
  if (!path.empty() && !path.starts_with(kServedPrefix)) {
    return Invalid(fmt::format("path must start with {}", kServedPrefix));
  }
  {
    MutexLock lock(impl_->mu);
    if (fault == "none") {
      impl_->faults.erase(path);
    } else {
      impl_->faults[path] = fault;
    }
  }
  // Wakes stalled bodies at once, so they check their fault again.
  impl_->changed.NotifyAll();
  return view();
}

}  // namespace calverin::cloudsim
