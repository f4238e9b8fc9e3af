// Linux only: who may talk to the service over the abstract socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "fake_controller.h"
#include "ipc/peer_policy.h"
#include "ipc_test_support.h"

namespace calverin::ipc {
namespace {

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

}  // namespace
}  // namespace calverin::ipc
