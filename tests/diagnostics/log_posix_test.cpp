// On Linux the operator's desktop program reads the service's logs: the directory and files
// must be readable by others whatever the service's umask.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include <gtest/gtest.h>

#include "core/json.h"

#include "diagnostics/log.h"
#include "fakes/fake_clock.h"
#include "support/temp_dir.h"

namespace calverin::diagnostics {
namespace {

namespace fs = std::filesystem;

TEST(LogPosixTest, FilesAreReadableByOthers) {
  calverin::testing::TempDir tmp;
  calverin::testing::FakeClock clock{SystemClock().Now()};
  const fs::path dir = tmp.path() / "logs";
  const mode_t old = ::umask(077);
  auto log = NewLogger(dir, clock);
  ::umask(old);
  ASSERT_TRUE(log) << log.error().Message();
  log->logger->Info("x");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  for (const auto& e : fs::directory_iterator(dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << e.path();
  }
}

// A disk that fills up in the middle of a record (here the process's file size limit, which
// lets a write through up to the limit and fails the rest, as a full disk does): the record is
// cut off again, and the file holds whole lines only; the next record that fits lands whole.
TEST(LogPosixTest, RecordThatDoesNotFitLeavesNoHalfLine) {
  calverin::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "logs";
  const pid_t child = fork();
  if (child == 0) {
    // In a child: the limit is the whole process's.
    calverin::testing::FakeClock clock{SystemClock().Now()};
    auto log = NewLogger(dir, clock);
    if (!log) _exit(2);
    log->logger->Info("service starting");
    std::signal(SIGXFSZ, SIG_IGN);  // the failed write returns EFBIG instead
    struct stat st{};
    for (const auto& e : fs::directory_iterator(dir)) ::stat(e.path().c_str(), &st);
    rlimit limit{static_cast<rlim_t>(st.st_size + 120), RLIM_INFINITY};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    log->logger->Error("process print job", {{"error", Error(std::string(200, 'x'))}});
    log->logger->Info("ok");  // short enough for the room left
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::vector<std::string> messages;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(text.ends_with('\n')) << text;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      auto record = json::Decode(text.substr(start, end - start));
      ASSERT_TRUE(record) << text.substr(start, end - start);
      messages.push_back((*record)["msg"].get<std::string>());
    }
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"service starting", "ok"}));
}

}  // namespace
}  // namespace calverin::diagnostics
