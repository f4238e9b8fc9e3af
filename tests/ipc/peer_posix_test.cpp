// Linux only: who may talk to the service over its socket, and where the socket lives.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "fake_controller.h"
#include "ipc/peer_policy.h"
#include "ipc_test_support.h"
#include "support/temp_dir.h"

namespace calverin::ipc {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::RunningServer;

TEST(PeerPolicy, AdmitsTheCircleOfTheWindowsPipe) {
  constexpr uint32_t kService = 998;  // a system account running the service
  struct Case {
    uint32_t uid;
    bool admitted;
  } cases[] = {
      {0, true},        {kService, true}, {1000, true},  {1001, true},  {60000, true},
      {100000, true},   {1, false},       {33, false},   {999, false},  {65534, false},
      {61184, false},   {65519, false},   {0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdmitsPeer(c.uid, kService), c.admitted) << c.uid;
  }
}

// Connects from a child process running as `uid`, sends a snapshot request and reports
// through its exit status: 0 no answer (closed at once), 1 answered, 2 could not try.
int ExchangeAs(uid_t uid, const std::string& pipeName) {
  const std::string base = pipeName.substr(pipeName.rfind('\\') + 1);
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, base.data(), base.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + base.size());
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) _exit(2);
    const char request[] = "{\"action\":\"snapshot\"}\n";
    (void)send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    timeval limit{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[256];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    _exit(n > 0 ? 1 : (n == 0 || errno == ECONNRESET) ? 0 : 2);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PeerPolicy, RefusedAccountIsDisconnectedWithoutAnAnswer) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  FakeController controller;
  RunningServer server(controller);
  controller.ClearCalls();
  EXPECT_EQ(ExchangeAs(1, server.name()), 0) << "uid 1 (daemon) must get no answer";
  EXPECT_EQ(ExchangeAs(65534, server.name()), 0) << "nobody must get no answer";
  EXPECT_EQ(ExchangeAs(0, server.name()), 1) << "root is admitted";
  EXPECT_EQ(ExchangeAs(1000, server.name()), 1) << "an interactive user is admitted";
  EXPECT_EQ(controller.Calls(), (std::vector<std::string>{"Snapshot", "Snapshot"}));
}

// The socket name of a test pipe name ("\\.\pipe\X" -> "@X").
std::string DisplayName(const std::string& pipeName) { return "@" + pipeName.substr(pipeName.rfind('\\') + 1); }

TEST(ServerTrust, ClientRefusesAServerOfAnUntrustedAccountBeforeSendingAnything) {
  FakeController controller;
  RunningServer server(controller);
  controller.ClearCalls();
  const auto self = std::to_string(geteuid());
  const std::string refusal = fmt::format(
      "connect {}: the local control channel is served by another account, not by the Calverin "
      "Print Agent service (uid {})", DisplayName(server.name()), self);
  // This process serves, but the client trusts only another account: an impostor to it.
  const ContextWithCancel scope = WithTimeout(Context::Background(), 5s);
  auto call = PipeClient(server.name(), {.accounts = {std::to_string(geteuid() + 1)}})
                  .Call(scope.ctx, {.action = "pair", .pairingCode = "483920"});
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error->Message(), refusal);
  EXPECT_FALSE(IsServiceRefusal(*call.error));
  // The default trusts this process's own account (and root); the listed one is trusted.
  EXPECT_TRUE(PipeClient(server.name()).Call(scope.ctx, {.action = "snapshot"}).ok());
  EXPECT_TRUE(PipeClient(server.name(), {.accounts = {self}}).Call(scope.ctx, {.action = "snapshot"}).ok());
  EXPECT_EQ(controller.Calls(), (std::vector<std::string>{"Snapshot", "Snapshot"}));

  // A second listener on the taken name says who holds it.
  auto second = PipeListener::Listen(server.name());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            fmt::format("listen {}: the name is already taken by a process of uid {}",
                        DisplayName(server.name()), self));
  EXPECT_EQ(SystemCode(second.error()), EADDRINUSE);
}

// An impostor of another account (nobody) that took the name first: root's client refuses
// it and never sends the pairing code; the service, starting late, names the squatter.
TEST(ServerTrust, ImpostorOfAnotherAccountNeverGetsThePairingCode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the impostor as another account (nobody)";
  const std::string name = testing::UniquePipeName();
  const std::string base = name.substr(name.rfind('\\') + 1);
  int ready[2];
  int report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  const pid_t impostor = fork();
  if (impostor == 0) {
    // Listens as nobody, tells the parent, then reports how many bytes any caller sent.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, base.data(), base.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + base.size());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 || listen(fd, 8) != 0) _exit(2);
    (void)!write(ready[1], "r", 1);
    long total = 0;
    timeval limit{0, 300000};
    for (;;) {
      const int conn = accept(fd, nullptr, nullptr);
      if (conn < 0) break;
      setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buffer[256];
      ssize_t n;
      while ((n = recv(conn, buffer, sizeof buffer, 0)) > 0) total += n;
      close(conn);
      char stop;
      if (read(ready[0], &stop, 1) == 1) break;  // the parent is done
    }
    (void)!write(report[1], &total, sizeof total);
    _exit(0);
  }
  ASSERT_GT(impostor, 0);
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  const ContextWithCancel scope = WithTimeout(Context::Background(), 5s);
  auto call = PipeClient(name).Call(scope.ctx, {.action = "pair", .pairingCode = "483920"});
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error->Message(),
            fmt::format("connect @{}: the local control channel is served by another account, "
                        "not by the Calverin Print Agent service (uid 65534)", base));

  auto service = PipeListener::Listen(name);
  ASSERT_FALSE(service);
  EXPECT_EQ(service.error().Message(),
            fmt::format("listen @{}: the name is already taken by a process of uid 65534", base));

  // Let the impostor finish and tell what it received: nothing.
  (void)!write(ready[1], "s", 1);
  long received = -1;
  ASSERT_EQ(read(report[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(received, 0);
  int status = 0;
  waitpid(impostor, &status, 0);
  for (int fd : {ready[0], ready[1], report[0], report[1]}) close(fd);
}

// Binds a new Unix socket to the socket file `path`: 0, or the errno of the failure.
int BindFile(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int result = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
  close(fd);
  return result;
}

// BindFile from a child running as `uid` (-1: it could not try).
int BindAs(uid_t uid, const std::string& path) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(200);
    _exit(BindFile(path));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(SocketFile, ServedInADirectoryOnlyTheServiceMayChange) {
  ::calverin::testing::TempDir tmp;
  chmod(tmp.path().c_str(), 0755);  // like /run: only the runtime directory itself is closed
  const std::filesystem::path runtime = tmp.path() / "run";
  const std::string path = (runtime / "control.sock").string();
  FakeController controller;
  {
    RunningServer server(controller, {}, path);
    // The directory is made for it (as in a console; systemd makes it for the unit), owned by
    // this account and writable by nobody else; anybody may connect, the peer check decides.
    struct stat st{};
    ASSERT_EQ(lstat(runtime.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    const ContextWithCancel scope = WithTimeout(Context::Background(), 5s);
    EXPECT_TRUE(PipeClient(path).Call(scope.ctx, {.action = "snapshot"}).ok());

    // A live socket is another instance's: a second listener says who holds it.
    auto second = PipeListener::Listen(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              fmt::format("listen {}: the name is already taken by a process of uid {}", path, geteuid()));
    if (geteuid() == 0) {
      // Another account cannot bind the name: the directory is not its to write.
      EXPECT_EQ(BindAs(65534, (runtime / "other.sock").string()), EACCES);
    }
  }
  // Closing removes the file; a client then finds nobody, as with a stopped service.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  const ContextWithCancel scope = WithTimeout(Context::Background(), 5s);
  auto gone = PipeClient(path).Call(scope.ctx, {.action = "snapshot"});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsPipeNotFound(*gone.error)) << gone.error->Message();

  // The socket a killed service left behind (bound, never removed) is replaced at the next
  // start.
  ASSERT_EQ(BindFile(path), 0);
  {
    RunningServer server(controller, {}, path);
    EXPECT_TRUE(PipeClient(path).Call(scope.ctx, {.action = "snapshot"}).ok());
  }
}

TEST(SocketFile, DirectoryOrFileThatOthersControlIsRefused) {
  ::calverin::testing::TempDir tmp;
  namespace fs = std::filesystem;
  const std::string ownerOnly = ": only root or the service's account may own the control channel's directory";
  struct Case {
    std::string dir;  // below tmp
    std::function<void(const fs::path& dir)> arrange;
    std::string error;  // after "listen <dir>/control.sock: <dir>"
    bool needsRoot = false;
  };
  const std::vector<Case> cases = {
      {"writable-by-everybody",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         chmod(dir.c_str(), 01777);
       },
       fmt::format(" may be changed by another account (owner uid {}, mode 1777){}", geteuid(), ownerOnly)},
      {"of-another-account",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         (void)!chown(dir.c_str(), 65534, 65534);
       },
       " may be changed by another account (owner uid 65534, mode 0755)" + ownerOnly, true},
      {"a-symbolic-link", [&tmp](const fs::path& dir) { fs::create_directory_symlink(tmp.path(), dir); },
       " is not a directory"},
      {"a-plain-file-as-socket",
       [](const fs::path& dir) {
         fs::create_directory(dir);
         std::ofstream(dir / "control.sock") << "x";
       },
       "/control.sock exists and is not a socket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    if (c.needsRoot && geteuid() != 0) continue;  // chown needs root
    const fs::path dir = tmp.path() / c.dir;
    c.arrange(dir);
    const std::string path = (dir / "control.sock").string();
    auto listener = PipeListener::Listen(path);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().Message(), "listen " + path + ": " + dir.string() + c.error);
  }
}

}  // namespace
}  // namespace calverin::ipc
