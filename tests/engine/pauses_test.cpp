// The pauses the engine keeps between claims: after failed claims, and while storage has
// run out.
#include <gtest/gtest.h>

#include "engine/backoff.h"
#include "engine/harness.h"
#include "engine/storage_shortage.h"

namespace calverin::engine {
namespace {

using namespace std::chrono_literals;
using testing::kNoFiles;
using testing::kNoSpace;

const SteadyClock::time_point kStart{1h};

TEST(Backoff, DoublesUpToItsCeilingAndEndsAtASuccess) {
  Backoff backoff(1s, 30s);
  EXPECT_FALSE(backoff.Pausing(kStart));
  EXPECT_EQ(backoff.Pause(), 0s);

  auto now = kStart;
  for (const auto pause : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    backoff.Fail(now);
    EXPECT_EQ(backoff.Pause(), pause);
    EXPECT_EQ(backoff.Until(), now + pause);
    EXPECT_TRUE(backoff.Pausing(now + pause - 1ns)) << pause.count();
    now += pause;
    EXPECT_FALSE(backoff.Pausing(now)) << pause.count();
  }

  backoff.Reset();
  EXPECT_EQ(backoff.Pause(), 0s);
  EXPECT_FALSE(backoff.Until().has_value());
  EXPECT_FALSE(backoff.Pausing(now));
  backoff.Fail(now);
  EXPECT_EQ(backoff.Pause(), 1s);
}

constexpr std::string_view kDiskFull = "The disk is full: print jobs cannot be recorded.";
constexpr std::string_view kOutOfFiles = "The service has run out of open files: print jobs cannot be recorded.";

using Change = StorageShortage::Change;

// Write outcomes one after the other, a second apart, and what each one changes.
TEST(StorageShortage, LastsFromTheFirstFullWriteToTheFirstGoodOne) {
  struct Step {
    Status written;
    Change change;
    std::string_view problem;
    std::chrono::seconds paused;  // how long claims pause from this write on
  };
  const Step steps[] = {
      {OkStatus(), Change::kNone, "", 0s},
      {Err(Error("write journal: input/output error")), Change::kNone, "", 0s},
      {Err(kNoSpace), Change::kBegan, kDiskFull, 1s},
      {Err(kNoSpace), Change::kLasts, kDiskFull, 2s},
      // Another failure meanwhile is its own: the shortage stands.
      {Err(Error("write journal: input/output error")), Change::kNone, kDiskFull, 0s},
      {Err(kNoFiles), Change::kBegan, kOutOfFiles, 4s},
      {OkStatus(), Change::kEnded, "", 0s},
      {OkStatus(), Change::kNone, "", 0s},
      {Err(kNoFiles), Change::kBegan, kOutOfFiles, 1s},
  };
  StorageShortage storage;
  auto now = kStart;
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE(i);
    now += 1s;
    EXPECT_EQ(storage.Note(step.written, now), step.change);
    EXPECT_EQ(storage.Problem(), step.problem);
    if (step.paused > 0s) {
      EXPECT_TRUE(storage.Pausing(now + step.paused - 1ns));
      EXPECT_FALSE(storage.Pausing(now + step.paused));
    } else if (step.problem.empty()) {
      EXPECT_FALSE(storage.Pausing(now));
    }
  }
}

}  // namespace
}  // namespace calverin::engine
