#include "storage/atomic_file.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "support/temp_dir.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;
using calverin::testing::TempDir;

using calverin::testing::ReadFile;

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(PathToUtf8(e.path().filename()));
  std::sort(names.begin(), names.end());
  return names;
}

// Real steps, except the one named `failAt`, which fails the way a full disk or a failing
// device would; the write step first puts half of the bytes into the file.
class FailingSteps final : public FileSteps {
 public:
  explicit FailingSteps(std::string failAt) : failAt_(std::move(failAt)) {}

  Status makeDirs(const fs::path& dir) override {
    return failAt_ == "makeDirs" ? Err("injected mkdir failure") : FileSteps::makeDirs(dir);
  }
  Result<File> createExclusive(const fs::path& path, unsigned mode) override {
    if (failAt_ == "create") return Err("injected create failure");
    return FileSteps::createExclusive(path, mode);
  }
  Status setMode(File& file, unsigned mode) override {
    return failAt_ == "setMode" ? Err("injected chmod failure") : FileSteps::setMode(file, mode);
  }
  Status write(File& file, std::string_view data) override {
    if (failAt_ != "write") return FileSteps::write(file, data);
    (void)file.WriteAll(data.substr(0, data.size() / 2));
    return Err("write: no space left on device");
  }
  Status sync(File& file) override {
    return failAt_ == "sync" ? Err("injected sync failure") : FileSteps::sync(file);
  }
  Status close(File& file) override {
    if (failAt_ != "close") return FileSteps::close(file);
    (void)file.Close();
    return Err("injected close failure");
  }
  Status replace(const fs::path& from, const fs::path& to) override {
    return failAt_ == "replace" ? Err("injected rename failure") : FileSteps::replace(from, to);
  }
  Status syncDir(const fs::path& dir) override {
    return failAt_ == "syncDir" ? Err("injected directory sync failure") : FileSteps::syncDir(dir);
  }

 private:
  std::string failAt_;
};

TEST(AtomicWriteTest, CreatesAndReplaces) {
  TempDir tmp;
  const fs::path target = tmp.path() / "a" / "b" / "state.bin";
  ASSERT_TRUE(AtomicWrite(target, "first", kPrivateFileMode));
  EXPECT_EQ(ReadFile(target), "first");
  ASSERT_TRUE(AtomicWrite(target, "second, longer", kPrivateFileMode));
  EXPECT_EQ(ReadFile(target), "second, longer");
  ASSERT_TRUE(AtomicWrite(target, "", kPrivateFileMode));
  EXPECT_EQ(ReadFile(target), "");
  EXPECT_EQ(Names(target.parent_path()), std::vector<std::string>{"state.bin"});
}

TEST(AtomicWriteTest, AFailedStepLeavesTheOldFileWholeAndNoTemporaryFile) {
  struct Case {
    const char* step;
    const char* error;
    const char* content;  // of the target afterwards
  };
  const Case cases[] = {
      {"create", "injected create failure", "old content"},
      {"setMode", "injected chmod failure", "old content"},
      {"write", "write: no space left on device", "old content"},
      {"sync", "injected sync failure", "old content"},
      {"close", "injected close failure", "old content"},
      {"replace", "injected rename failure", "old content"},
      // The rename already happened: the new bytes are in place but not known durable, so
      // the caller hears about it.
      {"syncDir", "injected directory sync failure", "new content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir tmp;
    const fs::path target = tmp.path() / "7.bin";
    ASSERT_TRUE(AtomicWrite(target, "old content", kPrivateFileMode));
    FailingSteps steps(c.step);
    auto status = AtomicWrite(target, "new content", kPrivateFileMode, steps);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), c.error);
    EXPECT_EQ(ReadFile(target), c.content);
    EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"7.bin"});
  }
}

TEST(AtomicWriteTest, MissingDirectoryThatCannotBeMadeFails) {
  TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  auto status = AtomicWrite(tmp.path() / "file" / "sub" / "x.bin", "data", kPrivateFileMode);
  ASSERT_FALSE(status);
  EXPECT_TRUE(SystemCode(status.error()).has_value()) << status.error().Message();
}

TEST(AtomicWriteTest, ATargetThatIsADirectoryFailsAndCleansUp) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "taken" / "inside");
  auto status = AtomicWrite(tmp.path() / "taken", "data", kPrivateFileMode);
  ASSERT_FALSE(status);
  EXPECT_TRUE(fs::is_directory(tmp.path() / "taken" / "inside"));
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"taken"});
}

// Real steps whose directory flushes are counted; the first one waits until Open, so that
// callers pile up behind it, and the flush numbered in `failing` fails.
class GatedFlushes final : public FileSteps {
 public:
  explicit GatedFlushes(int failing = 0) : failing_(failing) {}

  Status syncDir(const fs::path& dir) override {
    int n = 0;
    {
      std::unique_lock lock(mu_);
      n = ++flushes_;
      cv_.wait(lock, [&] { return open_; });
    }
    if (n == failing_) return Err("injected directory sync failure");
    return FileSteps::syncDir(dir);
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Flushes() {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  const int failing_;
  std::mutex mu_;
  std::condition_variable cv_;
  int flushes_ = 0;
  bool open_ = false;
};

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Callers that arrive while a flush runs wait for the next one, which one of them runs for
// all: four callers, two flushes. Each caller hears the outcome of the flush that covered
// it, a failure included.
TEST(DirSyncTest, CallersThatWaitTogetherShareOneFlushAndItsOutcome) {
  for (const bool secondFails : {false, true}) {
    SCOPED_TRACE(secondFails ? "second flush fails" : "flushes succeed");
    TempDir tmp;
    GatedFlushes steps(secondFails ? 2 : 0);
    DirSync sync(tmp.path(), steps);

    std::optional<Status> first;
    std::jthread leader([&] { first = sync.Flush(); });
    ASSERT_TRUE(Eventually([&] { return steps.Flushes() == 1; }));
    std::vector<std::optional<Status>> later(3);
    std::vector<std::jthread> followers;
    for (auto& result : later) followers.emplace_back([&] { result = sync.Flush(); });
    ASSERT_TRUE(Eventually([&] { return sync.Waiting() == 3; }));
    EXPECT_EQ(steps.Flushes(), 1) << "a flush that started before a caller came does not cover it";

    steps.Open();
    leader.join();
    followers.clear();
    EXPECT_EQ(steps.Flushes(), 2);
    EXPECT_EQ(sync.Waiting(), 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(*first);
    for (const auto& result : later) {
      ASSERT_TRUE(result.has_value());
      if (secondFails) {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().Message(), "injected directory sync failure");
      } else {
        EXPECT_TRUE(*result);
      }
    }
  }
}

// A staged file that is never committed leaves nothing behind; a committed one is the
// target, and the directory flush is the caller's.
TEST(DirSyncTest, StagedFileIsRemovedUnlessCommitted) {
  TempDir tmp;
  const fs::path target = tmp.path() / "5.bin";
  {
    auto staged = internal::stageFile(target, "dropped", kPrivateFileMode);
    ASSERT_TRUE(staged) << staged.error().Message();
    EXPECT_EQ(Names(tmp.path()).size(), 1u);
  }
  EXPECT_TRUE(Names(tmp.path()).empty());

  auto staged = internal::stageFile(target, "kept", kPrivateFileMode);
  ASSERT_TRUE(staged) << staged.error().Message();
  ASSERT_TRUE(staged->Commit());
  EXPECT_EQ(ReadFile(target), "kept");
  EXPECT_EQ(Names(tmp.path()), std::vector<std::string>{"5.bin"});
}

}  // namespace
}  // namespace calverin::storage
