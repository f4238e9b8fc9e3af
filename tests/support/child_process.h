// Programs a test starts as child processes (Linux), and the bounded waits around them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace calverin::testing {

// A program started by the test, with standard output and error appended to a log file and
// standard input from /dev/null. It is killed when the object goes away, and by the kernel
// should the test process die first, so no test leaves a process behind on any way out.
class Child {
 public:
  Child() = default;
  // argv[0] is the program's path. `env` adds to (or replaces in) the test's environment.
  Child(std::vector<std::string> argv, std::filesystem::path log, std::map<std::string, std::string> env = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& log() const { return log_; }
  // SIGKILL and reap, at once.
  void Kill();
  // SIGTERM, then SIGKILL after the grace period. The exit status, or -1 when it had to be
  // killed (or was not running).
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Waits for the program to end by itself; its exit status (128 + signal when a signal
  // ended it), or nullopt after the limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

// The path of a program a test runs: the one in the environment variable when it is set,
// otherwise the one the build compiled in (so the test runs the same from ctest and directly).
std::string ProgramPath(const char* variable, const char* built);

// Checks ready() every `every` until it holds (true) or `limit` has passed (false).
bool Eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(20));

// The port of the first "listening" line in a program's log ("address=HOST:PORT"), once
// it is there: the tools log it when they were asked for port 0.
std::optional<int> ListeningPort(const std::filesystem::path& log);

}  // namespace calverin::testing
