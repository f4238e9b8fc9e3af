// Failures of the destination as the file system reports them on POSIX: a write that the
// file-size limit stops part of the way (standing in for a full disk), and a directory
// named as the destination.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/diagnostics_archive.h"
#include "desktop/diagnostics_archive_support.h"
#include "support/temp_dir.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;
using testing_support::ReadArchive;
using testing_support::WriteFile;

// Lowers the soft limit on the size of files this process writes; writes past it fail with
// EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

model::ServiceSnapshot Snapshot() {
  model::ServiceSnapshot s;
  s.paired = true;
  s.version = "0.1.0.5";
  return s;
}

TEST(DiagnosticsArchivePosixTest, AWriteThatFailsIsReportedAndLeavesNoArchive) {
  calverin::testing::TempDir tmp;
  const fs::path logs = tmp.path() / "logs";
  fs::create_directory(logs);
  // Two logs that do not compress: the archive is several write buffers long.
  std::string noise(64 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  WriteFile(logs / "print-agent-2026-12-01-1796083200000.log", noise);
  WriteFile(logs / "print-agent-2026-12-02-1796169600000.log", noise);

  const fs::path reference = tmp.path() / "reference.zip";
  ASSERT_TRUE(WriteDiagnosticsArchive(reference, logs, Snapshot()));
  ASSERT_EQ(ReadArchive(reference).size(), 3u);
  const auto size = static_cast<rlim_t>(fs::file_size(reference));

  const fs::path archive = tmp.path() / "out.zip";
  const std::string message =
      "finish diagnostics archive: write " + archive.string() + ": File too large";
  const struct {
    const char* name;
    rlim_t limit;
  } cases[] = {
      {"nothing fits", 0},
      {"the first log does not fit", 40'000},
      {"the central directory does not fit", size - 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(archive, "an older archive");
    Status result;
    {
      FileSizeLimit limit(c.limit);
      result = WriteDiagnosticsArchive(archive, logs, Snapshot());
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Message(), message);
    EXPECT_FALSE(fs::exists(archive));
  }

  // With room enough the same export succeeds.
  FileSizeLimit limit(size);
  ASSERT_TRUE(WriteDiagnosticsArchive(archive, logs, Snapshot()));
  EXPECT_EQ(ReadArchive(archive).size(), 3u);
}

TEST(DiagnosticsArchivePosixTest, ADirectoryAsDestinationIsRefusedAndKept) {
  calverin::testing::TempDir tmp;
  const fs::path directory = tmp.path() / "a-folder";
  fs::create_directory(directory);
  const Status result = WriteDiagnosticsArchive(directory, tmp.path() / "logs", Snapshot());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "open " + directory.string() + ": Is a directory");
  EXPECT_TRUE(fs::is_directory(directory));
}

}  // namespace
}  // namespace calverin::desktop
