// Shared helpers of the local control tests: unique pipe names, a server running on a
// thread of its own, and raw exchanges that bypass the client.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ipc/client.h"
#include "ipc/pipe.h"
#include "ipc/server.h"

namespace calverin::ipc::testing {

using namespace std::chrono_literals;

// A name of its own for each test, so parallel runs never meet.
inline std::string UniquePipeName() {
  static std::atomic<int> counter{0};
  static const unsigned seed = std::random_device{}();
  return fmt::format(R"(\\.\pipe\CalverinPrintAgentTest-{:08x}-{})", seed, counter++);
}

// Serve() on a thread, ready once the pipe answers; stopped (and checked) on destruction.
class RunningServer {
 public:
  RunningServer(engine::Controller& controller, ServerOptions options = {},
                std::string name = UniquePipeName())
      : name_(std::move(name)), server_(controller, name_, options), scope_(WithCancel(Context::Background())) {
    thread_ = std::thread([this] { result_ = server_.Serve(scope_.ctx); });
    // Wait for the listener: a dial fails with "not found" until it exists.
    const auto until = SteadyClock::now() + 20s;
    while (SteadyClock::now() < until) {
      auto conn = DialPipe(Context::Background(), name_);
      if (conn) break;
      std::this_thread::sleep_for(5ms);
    }
  }
  ~RunningServer() { (void)Stop(); }  // Stop checks what Serve returned

  const std::string& name() const { return name_; }

  // Cancels the server's context and returns what Serve returned.
  Status Stop() {
    if (thread_.joinable()) {
      scope_.cancel();
      thread_.join();
      EXPECT_TRUE(result_.has_value()) << result_.error().Message();
    }
    return result_;
  }

 private:
  std::string name_;
  Server server_;
  ContextWithCancel scope_;
  Status result_;
  std::thread thread_;
};

// Sends raw bytes (without waiting for them to be taken) and reads until the end of the
// stream. Returns what arrived, or nullopt when the connection failed before any byte.
inline std::optional<std::string> RawExchange(const std::string& name, const std::string& bytes,
                                              std::chrono::milliseconds limit = 20s) {
  const auto deadline = SteadyClock::now() + limit;
  auto conn = DialPipe(Context::Background(), name);
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    return std::nullopt;
  }
  // The server may answer and hang up before taking everything (an oversized request),
  // so the write runs beside the read and its failure does not matter.
  std::thread writer;
  PipeConn* raw = &*conn;
  if (!bytes.empty()) {
    writer = std::thread([raw, &bytes, deadline] { (void)raw->Write(Context::Background(), bytes, deadline); });
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    auto n = raw->Read(Context::Background(), buffer, sizeof buffer, deadline);
    if (!n || *n == 0) break;
    out.append(buffer, *n);
  }
  if (writer.joinable()) writer.join();
  return out;
}

}  // namespace calverin::ipc::testing
