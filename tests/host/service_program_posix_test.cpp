// The real service program in a console and under a stand-in for systemd: a private
// ProgramData, its own local control pipe (--pipe-name), signals from the test, and a
// notification socket the test owns.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "host/host_test_support.h"
#include "ipc/client.h"
#include "ipc/ipc_test_support.h"
#include "support/temp_dir.h"

// POSIX leaves it to the program to declare this list; Program copies it for the child.
extern char** environ;

namespace calverin::host {
namespace {

using namespace std::chrono_literals;
using calverin::testing::TempDir;
using testing::ReadLog;

using calverin::testing::ReadFile;

// One run of the program with its output in files.
class Program {
 public:
  // Starts the child at once. Both output files are created in dir, so two programs in one test
  // need separate directories. An empty notifySocket leaves NOTIFY_SOCKET out of the environment,
  // which gives the console run.
  Program(const std::filesystem::path& dir, const std::filesystem::path& programData,
          const std::string& pipe, const std::string& notifySocket = {})
      : out_(dir / "stdout.txt"), err_(dir / "stderr.txt") {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view entry(*e);
      // Inherited values are dropped before the test's own are added, so neither name appears
      // twice and a console run does not pick up a notification socket from the test runner's
      // surroundings.
      if (entry.starts_with("ProgramData=") || entry.starts_with("NOTIFY_SOCKET=")) continue;
      env.emplace_back(entry);
    }
    env.push_back("ProgramData=" + programData.string());
    if (!notifySocket.empty()) env.push_back("NOTIFY_SOCKET=" + notifySocket);
    // The pointers refer to the strings in env, so env must not change from here until the spawn.
    // posix_spawn finds the end of both lists by their null pointer.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = {CALVERIN_SERVICE_PROGRAM, "--pipe-name", pipe};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened in the child. Files, unlike pipes, need no reader, so the
    // program cannot block on its output while the test waits.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The test runner may block signals; the program must start with a clean mask.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // The empty mask set above takes effect only with this flag.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // Returns the error number itself instead of setting errno, hence strerror(rc) below.
    const int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "spawn " << argv[0] << ": " << std::strerror(rc);
      // Marks that there is no child: Wait() then returns nullopt at once, Running() is false and
      // the destructor has nothing to kill.
      pid_ = -1;
    }
  }
  ~Program() {
    // Reached without a status when a test ends early. The child is killed and reaped, so it does
    // not outlive the test's directory.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void Signal(int signo) { ASSERT_EQ(::kill(pid_, signo), 0); }

  // The wait status once it has exited; nullopt (after killing it) if it did not in time.
  std::optional<int> Wait(std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // A status already recorded is returned at once, so calling this again after the exit is fine.
    while (!status_ && pid_ > 0) {
      int status = 0;
      // WNOHANG makes this return 0 while the child still runs, which lets the loop check its time
      // limit.
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // The kernel hands out the exit status once, so it is kept for later calls and for the
        // destructor.
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the program did not exit in time";
        return std::nullopt;
      }
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

  bool Running() {
    int status = 0;
    // waitpid returns 0 only for a child that has not ended yet.
    return pid_ > 0 && !status_ && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

  std::string Stderr() const { return ReadFile(err_); }

 private:
  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool Answers(const std::string& pipe) {
  auto attempt = WithTimeout(Context::Background(), 1s);
  ipc::Request request;
  request.action = "snapshot";
  return ipc::PipeClient(pipe).Call(attempt.ctx, request).ok();
}

bool WaitAnswering(Program& program, const std::string& pipe) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  // Gives up as soon as the program has ended, so a failed start is reported right away and not
  // after the full minute.
  while (std::chrono::steady_clock::now() < until && program.Running()) {
    if (Answers(pipe)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The program reports readiness in its log once its own probe got an answer.
bool WaitReady(Program& program, const std::filesystem::path& logs) {
  // The console test waits here and not in WaitAnswering because the pipe can answer before
  // "service ready" is written; a signal sent in between could leave out the record it expects.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until && program.Running()) {
    for (const auto& r : ReadLog(logs)) {
      if (r.msg == "service ready") return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void ExpectCleanExit(std::optional<int> status) {
  ASSERT_TRUE(status.has_value());
  // The exit code has a meaning only after a normal exit. A program that let the signal's default
  // action end it fails here, with the signal's number.
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST(ServiceProgram, ConsoleStopsInOrderOnEachSignal) {
  // Each signal gets a new directory, pipe and process, so the three logs stay separate.
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signo));
    TempDir dir;
    const std::string pipe = ipc::testing::UniquePipeName();
    // Written out in full, so the test also fixes where beneath ProgramData the program keeps its
    // log.
    const auto logs = dir.path() / "ProgramData" / "Calverin" / "PrintAgent" / "logs";
    Program program(dir.path(), dir.path() / "ProgramData", pipe);
    ASSERT_TRUE(WaitReady(program, logs)) << program.Stderr();
    EXPECT_TRUE(Answers(pipe));

    program.Signal(signo);
    // Sending it succeeds even if the program has already ended, because a child keeps its process
    // id until it is reaped, and that happens in Wait() below.
    program.Signal(SIGINT);  // a second interrupt while it stops is swallowed
    ExpectCleanExit(program.Wait());
    EXPECT_FALSE(Answers(pipe));
    EXPECT_EQ(testing::Messages(ReadLog(logs)),
              (std::vector<std::string>{"service starting", "service ready", "service stopped"}));
  }
}

TEST(ServiceProgram, DataDirectoryThatCannotBeCreatedExitsWithStatusTwo) {
  TempDir dir;
  const auto blocker = dir.path() / "ProgramData";
  std::ofstream(blocker) << "a file, not a directory";
  // Without a notification socket this is a console run, where a failed start gives status 2 and
  // the error, stage first, on standard error.
  Program program(dir.path(), blocker, ipc::testing::UniquePipeName());
  auto status = program.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  EXPECT_TRUE(program.Stderr().starts_with("data_permissions: ")) << program.Stderr();
}

TEST(ServiceProgram, SecondProgramOnTheSameDataFailsClearly) {
  TempDir dir;
  const auto programData = dir.path() / "ProgramData";
  const std::string pipe = ipc::testing::UniquePipeName();
  // Each program truncates its own stdout.txt and stderr.txt, so the two must not share a
  // directory for them.
  std::filesystem::create_directory(dir.path() / "first");
  std::filesystem::create_directory(dir.path() / "second");
  Program first(dir.path() / "first", programData, pipe);
  // Once the pipe answers, the first program has its data directory locked, so the second start
  // cannot win the race for it.
  ASSERT_TRUE(WaitAnswering(first, pipe)) << first.Stderr();

  // Same ProgramData but a pipe of its own, so the refusal has to come from the data directory.
  Program second(dir.path() / "second", programData, ipc::testing::UniquePipeName());
  auto status = second.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 2);
  // Compared as a whole, so nothing else may be written to standard error.
  EXPECT_EQ(second.Stderr(), "service_instance: another Calverin Print Agent service is already running\n");

  EXPECT_TRUE(Answers(pipe));
  first.Signal(SIGTERM);
  ExpectCleanExit(first.Wait());
}

// A datagram socket standing in for systemd's notification socket.
class NotifySocket {
 public:
  // The socket is bound here, so construct it before the program that will send to it. The path
  // has to fit into sun_path; the zeroed struct and the size less one keep it terminated.
  explicit NotifySocket(std::filesystem::path path) : path_(std::move(path)) {
    // A datagram socket keeps each notification a message of its own. SOCK_CLOEXEC keeps the
    // descriptor out of the spawned program.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  }
  ~NotifySocket() { ::close(fd_); }
  const std::filesystem::path& path() const { return path_; }

  // Collects notifications until one contains `want`; all of them so far.
  bool WaitFor(const std::string& want, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // Everything received so far is searched again each time, so a notification that came in
      // during an earlier wait is still found.
      for (const auto& m : messages) {
        if (m.find(want) != std::string::npos) return true;
      }
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 100 ms at a time; a timeout or an error goes back to the time check.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // recv adds no terminator, so the string is built from the byte count.
      if (n > 0) messages.emplace_back(buffer, static_cast<size_t>(n));
    }
    return false;
  }

  // In order of arrival, so a test can check what was sent first.
  std::vector<std::string> messages;

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

TEST(ServiceProgram, SystemdNotificationsAndStopBySigterm) {
  TempDir dir;
  // Created before the program, so the first notification already has a socket to arrive at.
  NotifySocket notify(dir.path() / "notify.sock");
  const std::string pipe = ipc::testing::UniquePipeName();
  Program program(dir.path(), dir.path() / "ProgramData", pipe, notify.path().string());

  ASSERT_TRUE(notify.WaitFor("READY=1")) << program.Stderr();
  ASSERT_FALSE(notify.messages.empty());
  // The value is in microseconds, so 30000000 asks systemd for 30 seconds. It must be in the very
  // first message, to count while the service is still starting.
  EXPECT_NE(notify.messages.front().find("EXTEND_TIMEOUT_USEC=30000000"), std::string::npos)
      << notify.messages.front();
  EXPECT_TRUE(Answers(pipe));

  program.Signal(SIGTERM);
  // Shows that the program announces the stop; the exit is checked separately below.
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  ExpectCleanExit(program.Wait());
  EXPECT_EQ(testing::Messages(ReadLog(dir.path() / "ProgramData" / "Calverin" / "PrintAgent" / "logs")),
            (std::vector<std::string>{"service starting", "service ready", "service stopped"}));
}

TEST(ServiceProgram, FailedServiceRunExitsWithTheServiceCode) {
  TempDir dir;
  NotifySocket notify(dir.path() / "notify.sock");
  const auto blocker = dir.path() / "ProgramData";
  std::ofstream(blocker) << "a file, not a directory";
  Program program(dir.path(), blocker, ipc::testing::UniquePipeName(), notify.path().string());
  auto status = program.Wait();
  ASSERT_TRUE(status && WIFEXITED(*status));
  // The same blocked directory gives status 2 in a console run; with a notification socket the
  // program exits with 1.
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_FALSE(notify.WaitFor("READY=1", 0s));
  // Without a journal to take it, the summary goes to the standard error stream.
  if (!std::filesystem::exists("/run/systemd/journal/socket")) {
    // On Linux 20 is ENOTDIR: the directories would have to be created beneath a plain file.
    EXPECT_NE(program.Stderr().find("stage=data_permissions os_error=20;"), std::string::npos)
        << program.Stderr();
  }
}

}  // namespace
}  // namespace calverin::host
