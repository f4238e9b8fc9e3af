/*
 * Runs the update flow against a fake client, fake prompts and a fake clock, so that no test
 * downloads, opens a window or waits for real hours. A test scripts the client's results, builds a
 * Flow from the fixture's options, calls it, and then compares the recorded calls and dialogs.
 * Background work runs inline, so results are there when a call returns; only the schedule tests
 * use a thread, which they step through the clock. Options takes the fakes as they are at that
 * moment, so the table tests replace them before building each Flow.
 */
#include "update/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_update.h"
#include "update/paths.h"

namespace calverin::update {
namespace {

using ::testing::ElementsAre;
using testing::FakeClock;
using testing::FakePrompts;
using testing::FakeUpdateClient;
using Dialog = FakePrompts::Dialog;

// Every text the flow translates must be listed, because Options dereferences what find returns.
// std::less<> lets find take a string_view without making a string first.
const std::map<std::string, std::string, std::less<>> kEnglish = {
    {"update_failed", "Update information failed security verification or could not be downloaded."},
    {"check_updates", "Check for updates"},
    {"update_available", "A new version is available."},
    {"up_to_date", "You are using the latest version."},
    {"printer_error", "Needs attention"},
};

// Leaves URL, size, digest and signature at their defaults: the fake client returns scripted
// results, and these tests look only at version and notes.
Manifest ManifestOf(std::string version, std::string notes) {
  Manifest m;
  m.version = std::move(version);
  m.releaseNotes = std::move(notes);
  return m;
}

// GoogleTest makes a new fixture for each test, so the clock, the jitter and the fakes start
// fresh. The callbacks in Options capture this, so a Flow must not outlive its fixture; each test
// keeps it as a local.
struct FlowFixture : ::testing::Test {
  std::shared_ptr<FakeUpdateClient> client = std::make_shared<FakeUpdateClient>();
  std::shared_ptr<FakePrompts> prompts = std::make_shared<FakePrompts>();
  model::ServiceSnapshot snapshot;
  FakeClock clock;
  std::vector<int> jitter;  // drawn in order; 0 once used up

  FlowOptions Options(bool withClient = true) {
    FlowOptions o;
    // Without a client the field stays unset, which is how a flow that has no checker is tested.
    if (withClient) o.client = client;
    o.prompts = prompts;
    o.translate = [](std::string_view key) { return kEnglish.find(key)->second; };
    // Reads the member at each call, so a test can change the counts of jobs even after the Flow
    // is built.
    o.snapshot = [this] { return snapshot; };
    // Running the work in the caller's thread lets the tests inspect calls and dialogs without
    // waiting.
    o.runInBackground = [](std::function<void()> fn) { fn(); };
    o.appVersion = "0.1.0.5";
    o.updaterPath = "/opt/calverin/calverin-print-agent-updater.exe";
    o.downloadDir = "/home/op/.cache/Calverin/PrintAgent/updates";
    o.clock = &clock;
    o.jitterMinutes = [this] {
      if (jitter.empty()) return 0;
      const int m = jitter.front();
      jitter.erase(jitter.begin());
      return m;
    };
    return o;
  }
};

TEST_F(FlowFixture, ScheduleChecksSilentlyThreeSecondsAfterStartThenEverySixHoursPlusFreshJitter) {
  client->checkResult = CheckResult{true, ManifestOf("0.1.0.6", "notes")};
  // One value is drawn per wait between checks. The wait after the fourth check finds the list
  // empty and gets 0.
  jitter = {30, 0, 17};
  Flow flow(Options());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The schedule blocks until its context ends, so it needs a thread of its own; ctx = ctx gives
  // that thread its own copy of the context.
  std::thread task([&, ctx = ctx] { flow.updateSchedule(ctx); });
  // Time may move only once the schedule sleeps on the clock; moved earlier, the sleep would start
  // from the later time and the sums below would be off. The number of calls is read before
  // Advance, because a check can begin as soon as time has moved.
  auto advance = [&](std::chrono::nanoseconds d) {
    while (clock.Sleepers() == 0) std::this_thread::yield();
    const size_t before = client->calls().size();
    clock.Advance(d);
    return before;
  };
  // The woken thread makes its check concurrently, so an expected new call is waited for before
  // counting. Where none is expected there is nothing to wait for, and the count is read at once.
  auto checksAfter = [&](std::chrono::nanoseconds d, size_t expected) {
    const size_t before = advance(d);
    if (expected > before) client->WaitForCalls(expected);
    return client->calls().size();
  };

  // Stops 1 ms short of the first three seconds, then completes them, which pins the moment from
  // both sides.
  EXPECT_EQ(checksAfter(std::chrono::milliseconds(2999), 0), 0u);
  EXPECT_EQ(checksAfter(std::chrono::milliseconds(1), 1), 1u);
  // 6 h + 30 min, then 6 h + 0 min, then 6 h + 17 min.
  EXPECT_EQ(checksAfter(std::chrono::hours(6) + std::chrono::minutes(29), 1), 1u);
  EXPECT_EQ(checksAfter(std::chrono::minutes(1), 2), 2u);
  // Each wait starts at the check before it, so jitter adds up: the later checks come 6 h 30 min,
  // 12 h 30 min and 18 h 47 min after the first.
  EXPECT_EQ(checksAfter(std::chrono::hours(6), 3), 3u);
  EXPECT_EQ(checksAfter(std::chrono::hours(6) + std::chrono::minutes(16), 3), 3u);
  EXPECT_EQ(checksAfter(std::chrono::minutes(1), 4), 4u);

  // The cancel has to come before the join, which would otherwise wait forever. After the join no
  // other thread touches the flow or the fakes.
  cancel();
  task.join();
  for (const auto& call : client->calls()) {
    EXPECT_EQ(call.method, "check");
    EXPECT_THAT(call.args, ElementsAre("0.1.0.5"));
  }
  // Automatic checks show nothing, even when they find a newer version; they only store it.
  EXPECT_TRUE(prompts->dialogs().empty());
  ASSERT_TRUE(flow.LastCheck());
  EXPECT_EQ(flow.LastCheck()->manifest.version, "0.1.0.6");
  EXPECT_TRUE(flow.LastCheck()->updateOK);
}

TEST_F(FlowFixture, ScheduleEndsWithItsContext) {
  Flow flow(Options());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread task([&, ctx = ctx] { flow.updateSchedule(ctx); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // The schedule is still in its first wait and the clock never moves, so only the cancel can wake
  // it. That the join returns shows it did, and no check was made on the way out.
  cancel();
  task.join();
  EXPECT_TRUE(client->calls().empty());
}

// Errors of the client are not shown in their own words: a manual check replaces them with the
// general failure text, an automatic one stays silent.
TEST_F(FlowFixture, CheckShowsItsResultOnlyWhenManual) {
  const std::string failed = kEnglish.at("update_failed");
  struct Case {
    std::string name;
    bool withClient;
    Result<CheckResult> answer;
    bool manual;
    std::vector<Dialog> shown;
  };
  const std::vector<Case> cases = {
      {"no checker, manual", false, Err("unused"), true, {{"error", "", failed}}},
      {"no checker, automatic", false, Err("unused"), false, {}},
      {"check fails, manual", true, Err("update manifest returned HTTP 503"), true, {{"error", "", failed}}},
      {"check fails, automatic", true, Err("update manifest signature verification failed"), false, {}},
      {"same version, manual", true, CheckResult{false, ManifestOf("0.1.0.5", "")}, true,
       {{"information", "Check for updates", "You are using the latest version."}}},
      {"newer, manual", true, CheckResult{true, ManifestOf("0.1.0.6", "Faster printing.\nFixes.")}, true,
       {{"confirm", "Check for updates", "A new version is available.\n\nv0.1.0.6\nFaster printing.\nFixes."}}},
      {"newer without notes, manual", true, CheckResult{true, ManifestOf("0.1.0.6", "")}, true,
       {{"confirm", "Check for updates", "A new version is available.\n\nv0.1.0.6\n"}}},
      {"newer, automatic", true, CheckResult{true, ManifestOf("0.1.0.6", "")}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New fakes for every case, since they collect calls and dialogs; they must be in place before
    // Options copies the pointers.
    client = std::make_shared<FakeUpdateClient>();
    prompts = std::make_shared<FakePrompts>();
    client->checkResult = c.answer;
    Flow flow(Options(c.withClient));
    flow.checkUpdate(c.manual);
    EXPECT_EQ(prompts->dialogs(), c.shown);
    // A result is stored whenever a client answered, manual or not. A failed check or a missing
    // client leaves LastCheck empty.
    EXPECT_EQ(flow.LastCheck().has_value(), c.withClient && c.answer.has_value());
    if (c.withClient) {
      ASSERT_EQ(client->calls().size(), 1u);
      // Each check has 25 seconds.
      EXPECT_TRUE(client->calls()[0].hadDeadline);
      // The time left is measured at the call, so it may be slightly under 25 seconds; the lower
      // bound gives a slow machine 5 seconds of slack.
      EXPECT_LE(client->calls()[0].remaining, std::chrono::seconds(25));
      EXPECT_GT(client->calls()[0].remaining, std::chrono::seconds(20));
    }
    // Declining (no answer given here) installs nothing.
    EXPECT_THAT(client->methods(), ::testing::Each("check"));
  }
}

TEST_F(FlowFixture, ConfirmingInstallsRollbackFirstThenTheNewPackageThenLaunches) {
  client->checkResult = CheckResult{true, ManifestOf("0.1.0.6", "")};
  client->knownVersionResult = std::filesystem::path("/u/calverin-print-agent-windows-v0.1.0.5.msi");
  client->downloadResult = std::filesystem::path("/u/calverin-print-agent-windows-v0.1.0.6.msi");
  prompts->answer = true;
  Flow flow(Options());
  flow.checkUpdate(true);

  const auto calls = client->calls();
  // Stops here on another count, because the lines below index up to calls[3]; calls[0] is the
  // check.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].method, "download_known_version");
  // The two downloads record their arguments in opposite order: version then directory here,
  // directory then version for the new package.
  EXPECT_THAT(calls[1].args, ElementsAre("0.1.0.5", "/home/op/.cache/Calverin/PrintAgent/updates"));
  EXPECT_EQ(calls[2].method, "download");
  EXPECT_THAT(calls[2].args, ElementsAre("/home/op/.cache/Calverin/PrintAgent/updates", "0.1.0.6"));
  // Both downloads share one 600-second context.
  for (int i : {1, 2}) {
    EXPECT_TRUE(calls[i].hadDeadline);
    EXPECT_LE(calls[i].remaining, std::chrono::seconds(600));
    EXPECT_GT(calls[i].remaining, std::chrono::seconds(590));
  }
  EXPECT_EQ(calls[3].method, "launch");
  EXPECT_THAT(calls[3].args,
              ElementsAre("/opt/calverin/calverin-print-agent-updater.exe", "/u/calverin-print-agent-windows-v0.1.0.6.msi",
                          "/u/calverin-print-agent-windows-v0.1.0.5.msi"));
  ASSERT_EQ(prompts->dialogs().size(), 1u);  // the confirmation, nothing after a launch
}

// Calls installUpdate directly, so neither a check nor a confirmation appears among the methods
// and dialogs.
TEST_F(FlowFixture, InstallOutcomes) {
  const std::string failed = kEnglish.at("update_failed");
  struct Case {
    std::string name;
    int64_t pending, uncertain;
    Result<std::filesystem::path> rollback;
    Result<std::filesystem::path> download;
    Status launch;
    std::vector<std::string> methods;
    // Compared only in cases that reach the launch; in the others it is a placeholder.
    std::string rollbackArg;
    std::vector<Dialog> shown;
  };
  const std::filesystem::path installer = "/u/new.msi";
  const std::filesystem::path previous = "/u/old.msi";
  // One pending or uncertain job stops the install before the client is called. A failed rollback
  // download does not: the launch goes ahead with an empty rollback path and no dialog. A failed
  // download of the new package ends it with the general text, while a refused launch shows its
  // own message.
  const std::vector<Case> cases = {
      {"one pending job", 1, 0, previous, installer, OkStatus(), {}, "", {{"error", "", "Needs attention"}}},
      {"one uncertain job", 0, 1, previous, installer, OkStatus(), {}, "", {{"error", "", "Needs attention"}}},
      {"rollback download fails", 0, 0, Err("previous installer returned HTTP 404"), installer, OkStatus(),
       {"download_known_version", "download", "launch"}, "", {}},
      {"new download fails", 0, 0, previous, Err("installer size or SHA-256 verification failed"), OkStatus(),
       {"download_known_version", "download"}, "", {{"error", "", failed}}},
      {"launch refused", 0, 0, previous, installer, Err("The operation was canceled by the user."),
       {"download_known_version", "download", "launch"}, previous.string(),
       {{"error", "", "The operation was canceled by the user."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client = std::make_shared<FakeUpdateClient>();
    prompts = std::make_shared<FakePrompts>();
    snapshot.pendingJobs = c.pending;
    snapshot.uncertainJobs = c.uncertain;
    client->knownVersionResult = c.rollback;
    client->downloadResult = c.download;
    client->launchResult = c.launch;
    Flow flow(Options());
    flow.installUpdate(ManifestOf("0.1.0.6", ""));
    EXPECT_EQ(client->methods(), c.methods);
    // The empty check comes first because back() needs an element. Argument 2 of a launch is the
    // rollback path, after the updater and the new package.
    if (!c.methods.empty() && c.methods.back() == "launch") {
      EXPECT_EQ(client->calls().back().args[2], c.rollbackArg);
    }
    EXPECT_EQ(prompts->dialogs(), c.shown);
  }
}

TEST(UpdateDirectory, CacheDirectoryOrElseTemporaryDirectory) {
  const std::filesystem::path cache = std::filesystem::path("cache-root") / "cache";
  const std::filesystem::path temp = std::filesystem::path("temp-root") / "tmp";
  EXPECT_EQ(UpdateDirectoryFrom(cache, temp), cache / "Calverin" / "PrintAgent" / "updates");
  // An empty cache path stands for having no cache directory and selects the temporary one, with
  // the same subfolders.
  EXPECT_EQ(UpdateDirectoryFrom("", temp), temp / "Calverin" / "PrintAgent" / "updates");
  // The real directory depends on the user and machine running the test, so only its form is
  // checked.
  EXPECT_TRUE(UserUpdateDirectory().is_absolute());
  EXPECT_EQ(UserUpdateDirectory().filename(), "updates");
}

}  // namespace
}  // namespace calverin::update
