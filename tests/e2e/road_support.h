// What the end-to-end tests need around the real programs: child processes that never
// outlive the test, a private network and mount namespace per test program, the
// simulator's admin interface, the control client, and bounded waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"

namespace calverin::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives this process (and so every program it starts) its own network and mount namespace:
// loopback only, small socket buffers (so a write to a printer that never reads blocks
// after a few tens of kilobytes, as it does with a real jammed printer), and private
// directories bound over the simulator's CA path and the machine key's directory. Call it
// first in main, while the process has one thread. Returns why it could not, or nothing.
std::optional<std::string> IsolateProcess(const fs::path& caDir);

// A program started by the test, with standard output and error appended to a log file.
// It is killed when the object goes away, and by the kernel should the test process die
// first, so no test leaves a process behind on any way out.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> argv, fs::path log, std::map<std::string, std::string> env = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const fs::path& log() const { return log_; }
  // SIGKILL and reap, at once.
  void Kill();
  // SIGTERM, then SIGKILL after the grace period. The exit status, or -1 when it had to be
  // killed (or was not running).
  int Stop(std::chrono::milliseconds grace = 30s);
  // Waits for the program to end by itself; its exit status, or nullopt after the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  fs::path log_;
};

std::string ReadFile(const fs::path& path);

// Polls until ready() holds, every 100 ms, for at most `limit`.
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 60s);

// The simulator's admin interface over HTTPS, trusting its CA.
class SimAdmin {
 public:
  SimAdmin(std::string host, int port, fs::path caFile);
  // The decoded JSON answer, or a null value (with the reason in lastError) when the
  // request failed or its status was not 2xx.
  json::Value Get(const std::string& path);
  json::Value Post(const std::string& path, const std::string& body);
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

// Runs the control client to its end (bounded by its own deadlines).
CtlResult RunCtl(const std::string& program, const std::vector<std::string>& args, const fs::path& scratch);

// The number of pages the virtual printer has written to its directory.
int CountPages(const fs::path& printerDir);

// Whether a TCP connection in this network namespace to the port has bytes waiting in its
// send queue: a write to that printer is in progress and not getting through.
bool SendQueuedTo(int port);

// The port of the first "listening" line in a log ("address=HOST:PORT"), once it is there.
std::optional<int> ListeningPort(const fs::path& log);

}  // namespace calverin::e2e
