/*
 * Runs the logger against a temporary directory and a fake clock, then checks the result by
 * reading the files back from disk. NewLogger returns a logger for formatted records and a closer,
 * the rotating writer behind it, which some tests write to directly for exact byte counts or to
 * see an error. File names come from the clock, so a test predicts a name from the time and moves
 * the clock before a rotation that should give a separate file. Most tests close the writer before
 * they read content.
 */
#include "diagnostics/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/json.h"
#include "fakes/fake_clock.h"
#include "core/file_io.h"
#include "support/temp_dir.h"

namespace calverin::diagnostics {
namespace {

namespace fs = std::filesystem;
using calverin::testing::FakeClock;
using calverin::testing::TempDir;
using namespace std::chrono_literals;

using calverin::testing::ReadFile;

// Log files in name order, which is their age order.
std::vector<std::string> LogFiles(const fs::path& dir) {
  // The sort gives age order because the date and the 13-digit millisecond count have a fixed
  // width. Directories with the prefix are listed too, which the failed rotation test counts on.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = PathToUtf8(e.path().filename());
    if (name.starts_with("print-agent-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Builds the expected name apart from the logger: the UTC date, then the milliseconds since the
// epoch. Anything finer than a millisecond is cut off, so two times within one millisecond share a
// name.
std::string FileName(Time t) {
  return fmt::format("print-agent-{}-{}.log", FormatUTCDate(t),
                     std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// Starts at the real present, so the files this test makes are not "old" by the clock's
// account, at a fixed millisecond within the day.
Time Present() {
  // Ten hours past UTC midnight leaves almost fourteen before the date changes, so a test that
  // steps by milliseconds stays on one day and sees only the rotations it causes.
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return Time{now} + 10h + 123ms;
}

// Members are initialised in this order, and dir needs tmp. Neither level of dir exists at first,
// so NewLogger has to create the parent as well.
class LogTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path dir = tmp.path() / "ProgramData" / "logs";
  FakeClock clock{Present()};
};

TEST_F(LogTest, NewLoggerOpensTheFirstFileAtOnce) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log) << log.error().Message();
  EXPECT_EQ(LogFiles(dir), std::vector<std::string>{FileName(clock.Now())});
  // Checks the helper against a literal, since the other tests trust it: 09:00:00.005 UTC on that
  // day is 1,797,238,800,005 ms after the epoch.
  EXPECT_EQ(FileName(Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}} + 9h + 5ms),
            "print-agent-2026-12-14-1797238800005.log");
  EXPECT_TRUE(log->closer->Close());
}

TEST_F(LogTest, RecordFormat) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  const Time t = clock.Now();
  log->logger->Info("service starting", {{"version", "0.1.0.5"}});
  log->logger->Log(LogLevel::kDebug, "dropped", {});
  // Gives the later records a time of their own while staying on the same day, so all of them
  // remain in the file named after t.
  clock.Advance(1500us);
  log->logger->Error("process print job",
                     {{"job_id", uint64_t{18446744073709551615ull}},
                      {"printer_id", 7},
                      {"error", Wrap("connect printer", Error("refused <&>"))},
                      {"retry", false},
                      {"note", "line\nbreak \u2028 \"q\""}});
  log->logger->Warn("w");
  ASSERT_TRUE(log->closer->Close());

  // The whole file is compared, which also fixes the field order, the absence of the debug record,
  // the largest uint64_t written without loss of digits, and the escaping of <, &, > and U+2028.
  const std::string expected =
      "{\"time\":\"" + FormatLocalTime(t) +
      "\",\"level\":\"INFO\",\"msg\":\"service starting\",\"version\":\"0.1.0.5\"}\n"
      "{\"time\":\"" + FormatLocalTime(t + 1500us) +
      "\",\"level\":\"ERROR\",\"msg\":\"process print job\",\"job_id\":18446744073709551615,"
      "\"printer_id\":7,\"error\":\"connect printer: refused \\u003c\\u0026\\u003e\","
      "\"retry\":false,\"note\":\"line\\nbreak \\u2028 \\\"q\\\"\"}\n"
      "{\"time\":\"" + FormatLocalTime(t + 1500us) + "\",\"level\":\"WARN\",\"msg\":\"w\"}\n";
  EXPECT_EQ(ReadFile(dir / FileName(t)), expected);
}

TEST_F(LogTest, DayChangeOpensAFileNamedWithTheNewUtcDate) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  log->logger->Info("before midnight");
  // Rounding 10:00:00.123 up to whole days gives the coming UTC midnight. The records just before
  // and after it must land in different files.
  const Time midnight = Time{std::chrono::ceil<std::chrono::days>(clock.Now())};
  clock.Set(midnight - 1ms);
  log->logger->Info("still the same day");
  clock.Set(midnight + 2ms);
  log->logger->Info("after midnight");
  ASSERT_TRUE(log->closer->Close());

  const auto files = LogFiles(dir);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1], FileName(midnight + 2ms));
  // The first 22 characters are the 12 of "print-agent-" and the 10 of the date.
  EXPECT_NE(files[0].substr(0, 22), files[1].substr(0, 22)) << "the dates differ";
  EXPECT_NE(ReadFile(dir / files[0]).find("still the same day"), std::string::npos);
  EXPECT_NE(ReadFile(dir / files[1]).find("after midnight"), std::string::npos);
}

TEST_F(LogTest, SizeRuleAllowsExactlyEightMebibytes) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  RotatingWriter& w = *log->closer;
  const std::string first = FileName(clock.Now());
  ASSERT_TRUE(w.Write(std::string(8'388'600, 'a')));

  // The clock moves before each write so that a rotation gets a new name. Without the step, a
  // wrong rotation would reopen the same file and go unnoticed.
  clock.Advance(1ms);
  size_t n = 0;
  ASSERT_TRUE(w.Write("12345678", &n));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(fs::file_size(dir / first), 8'388'608u) << "a file may reach exactly 8 MiB";

  clock.Advance(1ms);
  const std::string second = FileName(clock.Now());
  ASSERT_TRUE(w.Write("x"));
  EXPECT_EQ(LogFiles(dir), (std::vector<std::string>{first, second}));
  EXPECT_EQ(fs::file_size(dir / second), 1u);

  // 8,388,600 + 9 would pass the limit: a new file, however little is missing.
  clock.Advance(1ms);
  ASSERT_TRUE(w.Write(std::string(8'388'599, 'b')));
  EXPECT_EQ(fs::file_size(dir / second), 8'388'600u);
  clock.Advance(1ms);
  // The second file holds 1 + 8,388,599 = 8,388,600 bytes. Nine more would make 8,388,609, one
  // above the limit, so they start a third file.
  ASSERT_TRUE(w.Write("123456789"));
  EXPECT_EQ(LogFiles(dir).size(), 3u);
  EXPECT_EQ(fs::file_size(dir / FileName(clock.Now())), 9u);
}

TEST_F(LogTest, ARecordLargerThanTheLimitGoesWholeIntoAFreshFile) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  log->logger->Info("small");
  clock.Advance(1ms);
  // With the newline this is 1,001 bytes over the limit, so no file could hold it under the size
  // rule. It must be neither split nor refused, and the next record must move on to a third file.
  const std::string big = std::string(kMaxLogFileSize + 1000, 'z') + "\n";
  size_t n = 0;
  ASSERT_TRUE(log->closer->Write(big, &n));
  EXPECT_EQ(n, big.size());
  clock.Advance(1ms);
  log->logger->Info("after");
  ASSERT_TRUE(log->closer->Close());

  const auto files = LogFiles(dir);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(ReadFile(dir / files[1]), big);
  EXPECT_NE(ReadFile(dir / files[2]).find("after"), std::string::npos);
}

TEST_F(LogTest, RotationsInTheSameMillisecondAppendToOneFile) {
  {
    auto log = NewLogger(dir, clock);
    ASSERT_TRUE(log);
    log->logger->Info("first run");
  }
  // The clock has not moved, so this logger opens the same name as the first and must append to
  // it.
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  log->logger->Info("second run");
  ASSERT_TRUE(log->closer->Close());
  const auto files = LogFiles(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string content = ReadFile(dir / files[0]);
  // Truncation would fail here: a missing "first run" gives npos, the largest size_t, which is
  // less than nothing.
  EXPECT_LT(content.find("first run"), content.find("second run"));
}

TEST_F(LogTest, FailedRotationDropsTheRecordAndTheNextOneRetries) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  log->logger->Info("one");
  // The next day's file name is taken by a directory, so opening it fails.
  const Time tomorrow = clock.Now() + 24h;
  fs::create_directories(dir / FileName(tomorrow));
  clock.Set(tomorrow);
  log->logger->Info("dropped");
  // Info has no result to check, so the error of the failed rotation is read through a direct
  // write.
  auto direct = log->closer->Write("x\n");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(SystemCode(direct.error()).has_value()) << direct.error().Message();

  // One millisecond later the name is free again, which shows that the writer tries to open a file
  // anew instead of staying failed.
  clock.Advance(1ms);
  log->logger->Info("two");
  ASSERT_TRUE(log->closer->Close());
  const auto files = LogFiles(dir);
  ASSERT_EQ(files.size(), 3u);  // today's, the blocking directory, the retried file
  EXPECT_EQ(files[2], FileName(tomorrow + 1ms));
  const std::string retried = ReadFile(dir / files[2]);
  EXPECT_NE(retried.find("\"two\""), std::string::npos);
  EXPECT_EQ(ReadFile(dir / files[0]).find("dropped"), std::string::npos);
  EXPECT_EQ(retried.find("dropped"), std::string::npos);
}

TEST_F(LogTest, ExpiryRemovesOldFilesOfAnyNameButNoDirectory) {
  fs::create_directories(dir);
  const Time now = clock.Now();
  // The files below are dated one minute to either side of this moment, so a small shift in the
  // retention rule shows up.
  const Time cutoff = LocalDaysBefore(now, kLogRetentionDays);
  auto make = [&](const std::string& name, Time modified) {
    std::ofstream(dir / name) << "old";
    fs::last_write_time(dir / name, std::chrono::file_clock::from_sys(modified));
  };
  make("print-agent-old.log", cutoff - 1min);
  make("notes.txt", cutoff - 48h);
  make("print-agent-recent.log", cutoff + 1min);
  fs::create_directories(dir / "old-subdir");
  // Directory times cannot be set everywhere (not through the C runtime on Windows); an
  // old directory is the stronger case where it works.
  std::error_code ignored;
  // The error_code overload does not throw where the time cannot be set, and the test goes on with
  // a new directory.
  fs::last_write_time(dir / "old-subdir", std::chrono::file_clock::from_sys(cutoff - 72h), ignored);

  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  EXPECT_FALSE(fs::exists(dir / "print-agent-old.log"));
  EXPECT_FALSE(fs::exists(dir / "notes.txt"));
  EXPECT_TRUE(fs::exists(dir / "print-agent-recent.log"));
  EXPECT_TRUE(fs::is_directory(dir / "old-subdir"));

  // Only a rotation expires files: two days later, nothing happens until the day changes
  // the file.
  clock.Set(now + 48h);
  EXPECT_TRUE(fs::exists(dir / "print-agent-recent.log"));
  log->logger->Info("rotates");
  EXPECT_FALSE(fs::exists(dir / "print-agent-recent.log"));
  EXPECT_TRUE(fs::exists(dir / FileName(now))) << "the first file is still young";
}

TEST_F(LogTest, DirectoryThatCannotBeCreatedFails) {
  fs::create_directories(tmp.path());
  // A plain file takes the place of the parent of dir, so creating the directories must fail.
  std::ofstream(tmp.path() / "ProgramData") << "a file, not a directory";
  auto log = NewLogger(dir, clock);
  ASSERT_FALSE(log);
  EXPECT_TRUE(SystemCode(log.error()).has_value()) << log.error().Message();
  EXPECT_EQ(log.error().Message().rfind("mkdir ", 0), 0u) << log.error().Message();
}

TEST_F(LogTest, ConcurrentRecordsStayWholeAcrossRotations) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  {
    // The inner block joins the threads before Close, so no record can arrive at a closed writer
    // and be missing from the count.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        const std::string pad(100 + t * 300, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) {
          log->logger->Info("tick", {{"thread", t}, {"i", i}, {"pad", pad}});
          // Thread 0 steps the clock after its records 99, 199 and 299. It writes again after the
          // first two steps, so three files are certain; a fourth depends on whether another
          // thread still writes after the last.
          if (t == 0 && i % 100 == 99) clock.Advance(24h);  // a new day, a new file
        }
      });
    }
  }
  ASSERT_TRUE(log->closer->Close());
  int records = 0;
  EXPECT_GE(LogFiles(dir).size(), 3u);
  for (const auto& name : LogFiles(dir)) {
    std::istringstream lines(ReadFile(dir / name));
    for (std::string line; std::getline(lines, line);) {
      // Mixed records would not parse as one JSON value per line, and a lost or doubled one would
      // change the total of 4 * 300 = 1,200.
      auto v = json::Decode(line);
      ASSERT_TRUE(v) << line.substr(0, 80);
      EXPECT_EQ((*v)["msg"], "tick");
      ++records;
    }
  }
  EXPECT_EQ(records, kThreads * kRecords);
}

TEST_F(LogTest, WritesAfterCloseFailWithoutMakingFiles) {
  auto log = NewLogger(dir, clock);
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->closer->Close());
  // An open writer would start a new file on this later day. The count of one file below shows
  // that a closed one does not get that far.
  clock.Advance(48h);
  log->logger->Info("too late");
  auto w = log->closer->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "write log: log is closed");
  EXPECT_EQ(LogFiles(dir).size(), 1u);
}

}  // namespace
}  // namespace calverin::diagnostics
