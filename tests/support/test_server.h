// A loopback HTTPS server for the HTTPS clients' tests: records every request (method,
// path with query, headers, body, client port) and answers through a handler the test
// swaps in at any time. Handlers that stall call Sleep, which ends early when the server
// stops so that shutting down never waits for a stalled exchange.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/test_pki.h"

namespace calverin::testing {

struct RecordedRequest {
  std::string method;
  std::string path;  // with the query
  httplib::Headers headers;
  std::string body;
  int remotePort = 0;

  bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TestServer(const ServerCertFiles& cert)
      : server_(cert.certFile.string().c_str(), cert.keyFile.string().c_str()) {
    if (!server_.is_valid()) throw std::runtime_error("test server: bad certificate");
    server_.set_keep_alive_max_count(1'000'000);
    server_.set_keep_alive_timeout(2);
    // Headers and body go out in separate writes; without this, Nagle's algorithm and the
    // client's delayed acknowledgement add some 40 ms to every exchange.
    server_.set_tcp_nodelay(true);
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Handler handler;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(RecordedRequest{req.method, Target(req), req.headers, req.body,
                                            req.remote_port});
        handler = handler_;
      }
      if (handler) {
        handler(req, res);
      } else {
        res.set_content("{}", "application/json");
      }
    };
    server_.Get(".*", dispatch);
    server_.Post(".*", dispatch);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("test server: cannot bind");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  ~TestServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }

  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "https://<host>:<port>" + path.
  std::string url(const std::string& path = "", const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  void Handle(Handler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }

  // Answers every request with this status, body and content type.
  void Respond(int status, std::string body, std::string contentType = "application/json") {
    Handle([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      if (!body.empty()) res.set_content(body, contentType);
    });
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Sleeps for d, or less when the server is stopping.
  void Sleep(std::chrono::milliseconds d) const {
    const auto until = std::chrono::steady_clock::now() + d;
    while (!stopping_ && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  static std::string Target(const httplib::Request& req) {
    std::string target = req.path;
    bool first = true;
    for (const auto& [key, value] : req.params) {
      target += (first ? "?" : "&") + key + "=" + value;
      first = false;
    }
    return target;
  }

  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  Handler handler_;
};

}  // namespace calverin::testing
