// The desktop program put together: the poller's snapshots reach the window and the desktop
// notifications, the actions and the update flow are wired to the program's parts, and
// stopping ends every task.
#include "desktop/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "desktop/poller.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_control_client.h"
#include "fakes/fake_ui.h"
#include "fakes/fake_update.h"

namespace calverin::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeClock;
using testing::FakeControlClient;
using testing::FakeUi;
using testing::FakeUpdateClient;

// Lets the test wait until background work has posted to the UI thread.
class WaitingUi : public FakeUi {
 public:
  // Queues the function first and counts it afterwards. A test woken by the count can therefore
  // call RunPosted at once and find the function there; counting first would let it run an empty
  // queue.
  void Post(std::function<void()> fn) override {
    FakeUi::Post(std::move(fn));
    std::lock_guard lock(mu_);
    ++posts_;
    cv_.notify_all();
  }
  // Counts the posts since construction, not since the last wait, so a test that has waited for 1
  // waits for 2 next. Posts made before the call count too, and after 20 seconds without enough of
  // them it returns false, so the test fails instead of hanging.
  bool WaitForPosts(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return posts_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int posts_ = 0;
};

// The second only moves updatedAt, so successive answers carry different times whatever the
// printer's status is.
ipc::CallResult Snapshot(int second, std::string printerStatus) {
  ipc::Response response;
  response.ok = true;
  model::ServiceSnapshot& s = response.snapshot;
  s.paired = true;
  s.cloudOnline = true;
  s.serviceOnline = true;
  s.printers = {model::PrinterRuntime{.printerID = 7, .name = "Kitchen", .status = std::move(printerStatus)}};
  s.updatedAt = Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}} + std::chrono::seconds(second);
  return {response, std::nullopt};
}

// The tests declare it before their Program, so the fakes are destroyed after the program that
// uses them. A test goes on moving the clock and reading the ui while the program runs.
struct Parts {
  FakeControlClient client;
  FakeClock clock;
  WaitingUi ui;
  // Shared with the program through Deps, so a test can set the result beforehand and read the
  // recorded calls afterwards.
  std::shared_ptr<FakeUpdateClient> updates = std::make_shared<FakeUpdateClient>();

  ProgramDeps Deps() {
    return ProgramDeps{.client = client,
                       .logs = "/var/lib/Calverin/PrintAgent/logs",
                       .exporter = [](auto&&...) { return OkStatus(); },
                       .updates = updates,
                       .appVersion = "0.1.0.5",
                       .updaterPath = "/opt/updater",
                       .downloadDir = "/tmp/updates",
                       .clock = clock};
  }
};

TEST(Program, ChangedSnapshotsRefreshTheWindowAndTellTheNews) {
  Parts parts;
  // The answers are handed out in this order, one for each poll: the first at Start, the second
  // after the clock has moved by kPollPeriod.
  parts.client.Answer(Snapshot(1, "online"));
  parts.client.Answer(Snapshot(2, "offline"));
  Program program(parts.Deps(), parts.ui);
  int refreshes = 0;
  program.Start([&] { ++refreshes; });

  // The first answer is the baseline of the notifications: shown, nothing told.
  ASSERT_TRUE(parts.ui.WaitForPosts(1));
  parts.ui.RunPosted();
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(program.state().CurrentSnapshot().printers.at(0).status, "online");
  EXPECT_THAT(parts.ui.shown, IsEmpty());

  // The next tick's answer has the printer offline: shown, then told.
  parts.clock.Advance(kPollPeriod);
  ASSERT_TRUE(parts.ui.WaitForPosts(2));
  parts.ui.RunPosted();
  EXPECT_EQ(refreshes, 2);
  // The sentence is taken from DescribePrinter on the program's own state, so this test checks the
  // wiring and leaves the exact wording to the tests of the sentences.
  EXPECT_THAT(parts.ui.shown, ElementsAre("notify: Printer offline / Kitchen: " +
                                          DescribePrinter(program.state().CurrentSnapshot().printers.at(0),
                                                          program.state().Translator())
                                              .sentence));
  // The callback refers to the local refreshes, which is destroyed before program, so the tasks
  // are ended while it still exists.
  program.Stop();
}

TEST(Program, ActionsAndUpdateChecksReachTheirParts) {
  Parts parts;
  // A default result stands for no newer version. As the check is a manual one, the operator is
  // told so.
  parts.updates->checkResult = update::CheckResult{};
  Program program(parts.Deps(), parts.ui);

  // Start is not called: the actions work without the poller running.
  program.actions().OpenLogs();
  program.actions().CheckUpdate(/*manual=*/true);
  ASSERT_TRUE(parts.ui.WaitForPosts(1));
  parts.ui.RunPosted();
  EXPECT_THAT(parts.ui.shown, ElementsAre("open: file:///var/lib/Calverin/PrintAgent/logs",
                                          "info: Check for updates / You are using the latest version."));
  // The version given in Deps is the one argument that reaches the update client.
  EXPECT_EQ(parts.updates->calls().at(0).args, std::vector<std::string>{"0.1.0.5"});
}

TEST(Program, NewsPostedBeforeStopIsNotToldAfterIt) {
  Parts parts;
  parts.client.Answer(Snapshot(1, "online"));
  parts.client.Answer(Snapshot(2, "offline"));
  Program program(parts.Deps(), parts.ui);
  program.Start([] {});
  ASSERT_TRUE(parts.ui.WaitForPosts(1));
  parts.ui.RunPosted();
  parts.clock.Advance(kPollPeriod);
  // Waits until the offline news is queued but does not run it, so that it is still pending when
  // Stop is called.
  ASSERT_TRUE(parts.ui.WaitForPosts(2));

  program.Stop();  // the poller and the update schedule end; Stop twice is harmless
  program.Stop();
  // Runs the function that was queued before Stop. It must notice that the program has stopped and
  // show nothing.
  parts.ui.RunPosted();
  EXPECT_THAT(parts.ui.shown, IsEmpty());
}

TEST(RunOutcome, ExitStatus) {
  // The given status is passed on only for a plain outcome; a failed or handed-over run ends with
  // 0.
  EXPECT_EQ(RunOutcome{}.ExitStatus(3), 3);
  EXPECT_EQ((RunOutcome{.failed = true}).ExitStatus(3), 0);
  EXPECT_EQ((RunOutcome{.handedOver = true}).ExitStatus(3), 0);
}

}  // namespace
}  // namespace calverin::desktop
