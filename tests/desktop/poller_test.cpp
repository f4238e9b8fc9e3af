// The shared snapshot's change test and the poller: first request at once, one request per
// tick with ticks collapsing while a request hangs, and the disconnected snapshot built from
// the last one in the language of the moment.
#include "desktop/poller.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fakes/fake_clock.h"
#include "fakes/fake_control_client.h"

namespace calverin::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeControlClient;

// Two of these differ only in their publication time, so the same second gives equal snapshots and
// another second is enough to count as a change.
model::ServiceSnapshot Published(int second) {
  model::ServiceSnapshot s;
  s.paired = true;
  s.agentName = "Front desk";
  s.cloudOnline = true;
  s.serviceOnline = true;
  s.printers = {model::PrinterRuntime{.printerID = 7, .name = "Kitchen", .status = "online"}};
  s.pendingJobs = 2;
  s.version = "0.1.0.5";
  s.updatedAt = Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}} + std::chrono::seconds(second);
  return s;
}

// A successful call: the response says ok and there is no error beside it. The failing calls below
// pair their response with an error.
ipc::CallResult Answer(model::ServiceSnapshot s) {
  ipc::Response response;
  response.ok = true;
  response.snapshot = std::move(s);
  return {response, std::nullopt};
}

TEST(SnapshotChange, OnlyTimeServiceFlagAndLastErrorCount) {
  const model::ServiceSnapshot base = Published(1);
  struct Case {
    const char* name;
    std::function<void(model::ServiceSnapshot&)> edit;
    bool changed;
  } cases[] = {
      {"identical", [](auto&) {}, false},
      {"new publication time", [](auto& s) { s.updatedAt += 1ns; }, true},
      {"service flag", [](auto& s) { s.serviceOnline = false; }, true},
      {"last error", [](auto& s) { s.lastError = "Unable to receive print jobs."; }, true},
      {"pending count alone", [](auto& s) { s.pendingJobs = 9; }, false},
      {"printer status alone", [](auto& s) { s.printers[0].status = "offline"; }, false},
  };
  for (const auto& c : cases) {
    int changes = 0;
    AppState state([&] { ++changes; });
    // The first snapshot differs from the empty one the state starts with, so it always counts as
    // a change. The counter is therefore 1 before the edit, and reaches 2 only if the edit counts
    // as well.
    ASSERT_TRUE(state.SetSnapshot(base));
    model::ServiceSnapshot next = base;
    c.edit(next);
    EXPECT_EQ(state.SetSnapshot(next), c.changed) << c.name;
    EXPECT_EQ(changes, c.changed ? 2 : 1) << c.name;
    // Stored in full either way.
    EXPECT_EQ(state.CurrentSnapshot(), next) << c.name;
  }
}

TEST(Poller, FailureKeepsTheLastSnapshotMarkedDisconnectedInTheCurrentLanguage) {
  FakeControlClient client;
  int changes = 0;
  AppState state([&] { ++changes; });
  Poller poller(client, state);

  client.Answer(Answer(Published(1)));
  poller.PollOnce(Context::Background());
  ASSERT_EQ(changes, 1);

  // No service at all, then a service that answers "ok" false: both are an outage.
  client.Answer({ipc::Response{}, Error("dial: no such file or directory")});
  poller.PollOnce(Context::Background());
  // An outage changes two fields only. Printers, counters and even the cloud flag stay as last
  // published, so the pages keep their content.
  model::ServiceSnapshot expected = Published(1);
  expected.serviceOnline = false;
  expected.lastError = "The Windows printing service is not responding.";
  EXPECT_EQ(state.CurrentSnapshot(), expected);
  EXPECT_EQ(changes, 2);

  ipc::Response refused;
  refused.error = "Calverin Print Agent service rejected the request";
  // The refused response carries a newer snapshot on purpose: it must be ignored, and the stored
  // one still goes back to second 1.
  refused.snapshot = Published(5);
  client.Answer({refused, Error(refused.error)});
  poller.PollOnce(Context::Background());
  EXPECT_EQ(state.CurrentSnapshot(), expected);
  EXPECT_EQ(changes, 2) << "the same outage again is no change";

  // Switching the language does not itself report a change. The next failed poll words the message
  // anew, and the different last error makes it change number 3.
  state.SetLanguage("zh_CN");
  poller.PollOnce(Context::Background());
  EXPECT_EQ(state.CurrentSnapshot().lastError, "Windows 打印服务未响应。");
  EXPECT_EQ(changes, 3);

  client.Answer(Answer(Published(6)));
  poller.PollOnce(Context::Background());
  // The answer replaces the stored snapshot completely, so nothing of the outage remains,
  // including its message.
  EXPECT_EQ(state.CurrentSnapshot(), Published(6));
  EXPECT_EQ(changes, 4);

  for (const auto& call : client.Calls()) {
    EXPECT_EQ(call.request.action, "snapshot");
    EXPECT_TRUE(call.request.pairingCode.empty() && call.request.printerID == 0 && call.request.mappings.empty());
    ASSERT_TRUE(call.remaining.has_value());
    // The poller sets the deadline itself, as the background context has none: 1.5 seconds, less
    // than the 2 between ticks. The 100 ms below it allow for time spent before the call is
    // recorded.
    EXPECT_GT(*call.remaining, 1400ms);
    EXPECT_LE(*call.remaining, 1500ms);
  }
}

TEST(Poller, FirstRequestAtOnceThenOnePerTickWithTicksCollapsing) {
  FakeClock clock;
  FakeControlClient client;
  AppState state;
  Poller poller(client, state, clock);

  // The second request hangs until released; ticks that fall due meanwhile wait as one.
  std::promise<void> release;
  // A shared future can be copied into the handler and waited on there, which a plain future does
  // not allow.
  std::shared_future<void> released = release.get_future().share();
  client.Answer(Answer(Published(1)));
  client.AnswerWith([released](const Context&) {
    released.wait();
    return Answer(Published(2));
  });

  auto scope = WithCancel(Context::Background());
  // Run blocks until its context is cancelled, so it needs a thread of its own.
  std::thread thread([&] { poller.Run(scope.ctx); });

  ASSERT_TRUE(client.WaitForCalls(1)) << "the first request goes out before any tick";
  // The answer is stored a moment after the call returns.
  auto stored = [&](const model::ServiceSnapshot& expected) {
    // Waits up to 10 seconds of real time, 1000 rounds of 10 ms, because the store happens on the
    // poller's thread.
    for (int i = 0; i < 1000 && state.CurrentSnapshot() != expected; ++i) std::this_thread::sleep_for(10ms);
    return state.CurrentSnapshot() == expected;
  };
  EXPECT_TRUE(stored(Published(1)));
  // Advanced only after the first answer is stored, so this tick starts the second request instead
  // of falling due during the first.
  clock.Advance(2s);
  ASSERT_TRUE(client.WaitForCalls(2));
  clock.Advance(10s);  // five ticks while the request hangs
  release.set_value();
  ASSERT_TRUE(client.WaitForCalls(3));
  // Real time for surplus requests to show up. The three expected are the first one, the one that
  // hung, and one for all the ticks missed meanwhile.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(client.Calls().size(), 3u) << "five missed ticks make one request";
  // The collapsed ticks leave no debt and do not upset the rhythm: the next tick again makes one
  // request.
  clock.Advance(2s);
  ASSERT_TRUE(client.WaitForCalls(4));

  // Cancelling has to come before the join, or the join would wait for a loop that never ends.
  scope.cancel();
  thread.join();
}

}  // namespace
}  // namespace calverin::desktop
