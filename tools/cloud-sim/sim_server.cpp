#include "sim_server.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cmath>
#include <chrono>
#include <thread>

namespace calverin::cloudsim {
namespace {

// Admin documents may be up to 1 MiB; a little room for the rest of the request.
constexpr size_t kMaxRequestBytes = size_t{2} << 20;
// Each open connection holds a thread while it waits for its next request; agents keep at
// most ten per host, and held requests hold theirs too.
constexpr size_t kThreads = 64;

// What the handler learnt about the request, for the log line the server writes after it.
struct RequestNote {
  std::chrono::steady_clock::time_point start{};
  uint64_t agentID = 0;
};
thread_local RequestNote note;

HttpRequest Convert(const httplib::Request& req) {
  HttpRequest out;
  out.method = req.method;
  out.path = req.path;
  for (const auto& [k, v] : req.params) out.query.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    out.headers.emplace(std::move(name), v);  // the first of repeated headers wins
  }
  out.body = req.body;
  out.remoteAddr = req.remote_addr;
  return out;
}

}  // namespace

Result<std::pair<std::string, int>> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) {
    return Err(Errorf("listen address {} must be HOST:PORT", Quote(text)));
  }
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view portText = text.substr(colon + 1);
  int port = -1;
  const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || ptr != portText.data() + portText.size() || port < 0 ||
      port > 65535) {
    return Err(Errorf("listen address {} has no valid port", Quote(text)));
  }
  return std::make_pair(std::move(host), port);
}

struct Server::Impl {
  std::unique_ptr<httplib::SSLServer> http;
  std::thread thread;
  int port = 0;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Stop(); }

int Server::port() const { return impl_->port; }

void Server::Stop() {
  if (!impl_ || !impl_->http) return;
  impl_->http->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<Server>> Server::Start(Simulator& sim, const ServerIdentity& identity,
                                              const std::string& host, int port, Logger& log) {
  auto impl = std::make_unique<Impl>();
  X509* cert = identity.cert.get();
  EVP_PKEY* key = identity.key.get();
  impl->http = std::make_unique<httplib::SSLServer>([cert, key](SSL_CTX& ctx) {
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate(&ctx, cert) == 1 && SSL_CTX_use_PrivateKey(&ctx, key) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
  });
  httplib::SSLServer& http = *impl->http;
  if (!http.is_valid()) return Err("set up TLS: the server certificate was refused");
  http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http.set_payload_max_length(kMaxRequestBytes);
  http.set_keep_alive_max_count(10'000);
  // An idle connection holds its thread until this passes, and stopping waits for it.
  http.set_keep_alive_timeout(5);
  http.set_read_timeout(15);
  http.set_write_timeout(15);
  // Headers and body go out in separate writes; without this, Nagle's algorithm and the
  // client's delayed acknowledgement add some 40 ms to every exchange.
  http.set_tcp_nodelay(true);

  http.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    note = RequestNote{.start = std::chrono::steady_clock::now()};
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto dispatch = [&sim](const httplib::Request& req, httplib::Response& res) {
    Answer answer = sim.Handle(Convert(req));
    note.agentID = answer.agentID;
    res.status = answer.status;
    res.set_content(json::Encode(answer.body), "application/json");
  };
  http.Get(".*", dispatch);
  http.Post(".*", dispatch);
  http.Put(".*", dispatch);
  http.Delete(".*", dispatch);
  http.Patch(".*", dispatch);
  // Refusals of the HTTP layer itself (a malformed request, a body over the limit) get the
  // same JSON error shape as the simulator's own.
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Answer answer = res.status == 413   ? ErrorAnswer(413, "request_too_large", "request body is too large")
                    : res.status == 414 ? ErrorAnswer(414, "uri_too_long", "request target is too long")
                    : res.status == 404 ? ErrorAnswer(404, "not_found", "no such endpoint")
                                        : ErrorAnswer(res.status, "bad_request", "malformed HTTP request");
    res.set_content(json::Encode(answer.body), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_logger([&log](const httplib::Request& req, const httplib::Response& res) {
    const bool started = note.start != std::chrono::steady_clock::time_point{};
    const double ms = started ? std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - note.start).count() : 0.0;
    const std::string line = fmt::format("{} {}", req.method, req.target);
    if (res.status >= 400) {
      log.Warn("request", {{"request", line}, {"status", res.status}, {"ms", std::round(ms * 10) / 10},
                           {"agent_id", note.agentID}, {"remote", req.remote_addr},
                           {"answer", res.body.substr(0, 200)}});
    } else {
      log.Info("request", {{"request", line}, {"status", res.status}, {"ms", std::round(ms * 10) / 10},
                           {"agent_id", note.agentID}, {"remote", req.remote_addr}});
    }
    note = RequestNote{};
  });

  impl->port = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (impl->port <= 0) return Err(Errorf("cannot listen on {}:{}", host, port));
  impl->thread = std::thread([&http] { http.listen_after_bind(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace calverin::cloudsim
