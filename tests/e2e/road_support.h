// What the end-to-end tests need around the real programs: child processes that never
// outlive the test, a private network and mount namespace per test program, the
// simulator's admin interface, the control client, and bounded waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/child_process.h"

namespace calverin::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives this process (and so every program it starts) its own network and mount namespace:
// loopback only, small socket buffers (so a write to a printer that never reads blocks
// after a few tens of kilobytes, as it does with a real jammed printer), and private
// directories bound over the simulator's CA path, the machine key's directory and the
// control socket's runtime directory. Call it
// first in main, while the process has one thread. Returns why it could not, or nothing.
std::optional<std::string> IsolateProcess(const fs::path& caDir);

// Sets this network namespace's TCP send buffers ("min default max", as tcp_wmem takes
// them), after IsolateProcess. Returns why it could not, or nothing.
std::optional<std::string> SetTcpSendBuffers(const char* sizes);

using testing::Child;
using testing::ListeningPort;
using testing::ReadFile;

// Polls until ready() holds, every 100 ms (the checks are HTTPS requests and control client
// runs), for at most `limit`.
inline bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s) {
  return testing::Eventually(ready, limit, 100ms);
}

// The simulator's admin interface over HTTPS, trusting its CA.
class SimAdmin {
 public:
  SimAdmin(std::string host, int port, fs::path caFile);
  // The decoded JSON answer, or a null value (with the reason in lastError) when the
  // request failed or its status was not 2xx.
  json::Value Get(const std::string& path);
  json::Value Post(const std::string& path, const std::string& body);
  json::Value Put(const std::string& path, const std::string& body);
  // How many heartbeats the cloud has had from its first agent; nothing without an agent or
  // an answer.
  std::optional<int64_t> Heartbeats();
  std::string lastError;

 private:
  json::Value exchange(const std::string& method, const std::string& path, const std::string& body);
  std::string host_;
  int port_;
  fs::path caFile_;
};

struct CtlResult {
  int exitStatus = -1;
  std::string out;
  json::Value json;  // the answer's JSON, null when there was none
};

// The end of a program's log on standard error, for a failed test's output.
void PrintLogTail(const fs::path& log, size_t bytes = 6000);

// Runs the control client to its end (bounded by its own deadlines).
CtlResult RunCtl(const std::string& program, const std::vector<std::string>& args, const fs::path& scratch);

// The number of pages the virtual printer has written to its directory.
int CountPages(const fs::path& printerDir);

// Whether a TCP connection in this network namespace to the port has bytes waiting in its
// send queue: a write to that printer is in progress and not getting through.
bool SendQueuedTo(int port);

}  // namespace calverin::e2e
