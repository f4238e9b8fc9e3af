// The service manager protocol (windowsService::Execute) with a fake clock, a scripted run
// and a recording status sink; the failure summary; and the reporting fallback.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

#include "calverin/build_settings.h"
#include "fakes/fake_clock.h"
#include "host/failure.h"
#include "host/host_test_support.h"
#include "host/service.h"

namespace calverin::host {
namespace {

using namespace std::chrono_literals;
using calverin::testing::FakeClock;
using testing::Latch;

// Builds the expected summary apart from the code under test. It is a raw string, so the
// backslashes of the path stand as they are; a code of 0 means the error carried none.
std::string Summary(std::string_view stage, long long code) {
  return fmt::format(R"(Calverin Print Agent {}: stage={} os_error={}; see ProgramData\Calverin\PrintAgent\logs)",
                     build::kVersion, stage, code);
}

TEST(FailureSummary, NamesTheFirstStageAndSystemCode) {
  struct Case {
    std::string name;
    Error err;
    std::string stage;
    long long code;
  };
  // The stage and the code are looked up separately: the outermost stage wins, and the code may
  // lie at any depth below. With startup_incomplete around renderer around SystemError(2), the
  // summary has stage=startup_incomplete and os_error=2. Without a stage it says service_host.
  const std::vector<Case> cases = {
      {"plain error", Error("disk on fire"), "service_host", 0},
      {"stage with code", internal::newServiceFailure("data_permissions", Wrap("mkdir C:\\x", SystemError(5))),
       "data_permissions", 5},
      {"stage under a wrapping", Wrap("outer", internal::newServiceFailure("print_engine", Error("x"))),
       "print_engine", 0},
      {"outer stage wins", internal::newServiceFailure("startup_incomplete", internal::newServiceFailure("renderer", SystemError(2))),
       "startup_incomplete", 2},
      {"code without stage", Wrap("open", SystemError(32)), "service_host", 32},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(internal::failureSummary(tc.err), Summary(tc.stage, tc.code));
  }
}

TEST(ServiceFailure, KeepsItsCauseInspectable) {
  Error timeout = internal::newServiceFailure("startup_timeout", Error::DeadlineExceeded());
  EXPECT_EQ(timeout.Message(), "startup_timeout: context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(timeout));
  EXPECT_TRUE(IsCancelled(internal::newServiceFailure("x", Wrap("serve", Error::Cancelled()))));
  // Without a cause a standard one is filled in, so callers can rely on Cause() being there for a
  // component that ended without an error.
  Error missing = internal::newServiceFailure("print_engine", std::nullopt);
  EXPECT_EQ(missing.Message(), "print_engine: component stopped unexpectedly");
  ASSERT_NE(missing.Cause(), nullptr);
  EXPECT_EQ(missing.Cause()->Message(), "component stopped unexpectedly");
}

class RecordingSink final : public StatusSink {
 public:
  void Send(const ServiceStatus& status) override {
    {
      std::lock_guard lock(mu_);
      statuses_.push_back(status);
    }
    cv_.notify_all();
  }
  // Counts all statuses since Execute started, not new ones, so each test passes a running total.
  // Returns false if they have not arrived within ten real seconds, whatever the fake clock says.
  bool WaitCount(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return statuses_.size() >= n; });
  }
  std::vector<ServiceStatus> All() {
    std::lock_guard lock(mu_);
    return statuses_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceStatus> statuses_;
};

// The start function's side: the test decides when it is ready and how it ends. On a stop
// it returns success, as runEngine does, unless told to hang on.
struct ScriptedRun {
  // Guards ready, which the start function stores on the service's thread and the test calls from
  // its own.
  std::mutex mu;
  std::function<void()> ready;
  Latch started;
  Latch finish;
  Status result;
  bool ignoreStop = false;
  Latch released;  // lets a run that ignores the stop end at last

  // Copies the callback under the lock and calls it outside, so the callback never runs with mu
  // held. Needs started to be open, since ready is empty until then; SetUp waits for that.
  void Ready() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu);
      fn = ready;
    }
    fn();
  }
  void Finish(Status r) {
    // Written before the latch opens, as the run reads result without a lock once its wait
    // succeeds.
    result = std::move(r);
    finish.Open();
  }
};

struct Reported {
  std::mutex mu;
  std::vector<Error> errors;
  std::vector<Error> All() {
    std::lock_guard lock(mu);
    return errors;
  }
};

// Only the running state accepts controls; both pending states report none. The tests compare
// whole statuses, so a changed field fails them as surely as a changed state.
const ServiceStatus kRunning{ServiceState::kRunning, kAcceptStop | kAcceptShutdown, 0, 0};
const ServiceStatus kStopPending{ServiceState::kStopPending, 0, 0, 30000};
ServiceStatus StartPending(uint32_t checkpoint) {
  return {ServiceState::kStartPending, 0, checkpoint, 30000};
}

// Execute on a thread with the fakes wired in.
class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    service.clock = &clock;
    // Holds the script by its own shared pointer, because a run that ignores the stop can outlast
    // Execute. The wait returns true for Finish and false when the context is cancelled, which is
    // how a stop reaches the run.
    service.start = [run = run](const Context& ctx, std::function<void()> ready) -> Status {
      {
        std::lock_guard lock(run->mu);
        run->ready = std::move(ready);
      }
      run->started.Open();
      if (run->finish.Wait(ctx)) return run->result;
      if (run->ignoreStop) {
        run->released.Wait(Context::Background());
        return OkStatus();
      }
      return OkStatus();
    };
    service.report = [reported = reported](const Error& err) {
      std::lock_guard lock(reported->mu);
      reported->errors.push_back(err);
    };
    execution = std::async(std::launch::async, [this] { return service.Execute({}, requests, sink); });
    // Each test body therefore starts with one status recorded and the ready callback stored. A
    // failure here skips the body, but TearDown still runs.
    ASSERT_TRUE(sink.WaitCount(1));
    ASSERT_TRUE(run->started.Wait(WithTimeout(Context::Background(), 10s).ctx));
  }
  void TearDown() override {
    // Lets a run that ignores the stop end before the fixture goes. The future is no longer valid
    // once Outcome has taken its value, hence the check.
    run->released.Open();
    if (execution.valid()) execution.wait();
  }

  // Can be called once per test, as get empties the future. If Execute hangs, closing the queue
  // makes it fail with service_control_closed, so get can return.
  std::pair<bool, uint32_t> Outcome() {
    if (execution.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "Execute did not return";
      requests.queue.Close();
    }
    return execution.get();
  }
  void ExpectReported(std::string_view stage, std::string_view message) {
    auto errors = reported->All();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Message(), message);
    EXPECT_EQ(internal::failureStage(errors[0]), stage);
  }

  FakeClock clock;
  std::shared_ptr<ScriptedRun> run = std::make_shared<ScriptedRun>();
  std::shared_ptr<Reported> reported = std::make_shared<Reported>();
  windowsService service;
  ChangeRequests requests;
  RecordingSink sink;
  // Declared last and so destroyed first: a future from std::async waits for its thread, which
  // still uses the service, the queue and the sink above.
  std::future<std::pair<bool, uint32_t>> execution;
};

// Checkpoint 1 is sent at the start and one more every ten seconds, so 2 comes at 10 s and 9 at 80
// s. The step to 90 s brings the timeout in place of a tenth status.
TEST_F(ServiceFixture, StartThatNeverGetsReadyTimesOutAfterRisingCheckpoints) {
  for (uint32_t checkpoint = 2; checkpoint <= 9; ++checkpoint) {
    clock.Advance(10s);
    // Each status must arrive before the clock moves again, so that every step is handled on its
    // own and none are merged.
    ASSERT_TRUE(sink.WaitCount(checkpoint));
  }
  clock.Advance(10s);  // 90 seconds
  EXPECT_EQ(Outcome(), std::make_pair(true, 1u));
  ExpectReported("startup_timeout", "startup_timeout: context deadline exceeded");
  EXPECT_TRUE(IsDeadlineExceeded(reported->All()[0]));
  std::vector<ServiceStatus> want;
  for (uint32_t checkpoint = 1; checkpoint <= 9; ++checkpoint) want.push_back(StartPending(checkpoint));
  EXPECT_EQ(sink.All(), want);
}

TEST_F(ServiceFixture, ReadyThenStopOrShutdownEndsCleanly) {
  run->Ready();
  ASSERT_TRUE(sink.WaitCount(2));
  // Once running, neither progress nor the start limit matters any more.
  clock.Advance(120s);
  // Interrogate repeats the current status and the other request sends nothing, which is why the
  // final list holds kRunning exactly twice.
  requests.queue.TryPush(ChangeRequest::kInterrogate);
  requests.queue.TryPush(ChangeRequest::kOther);
  ASSERT_TRUE(sink.WaitCount(3));
  requests.queue.TryPush(ChangeRequest::kShutdown);
  EXPECT_EQ(Outcome(), std::make_pair(false, 0u));
  EXPECT_EQ(sink.All(), (std::vector<ServiceStatus>{StartPending(1), kRunning, kRunning, kStopPending}));
  EXPECT_TRUE(reported->All().empty());
}

TEST_F(ServiceFixture, StopDuringStartupIsACleanStop) {
  requests.queue.TryPush(ChangeRequest::kStop);
  EXPECT_EQ(Outcome(), std::make_pair(false, 0u));
  EXPECT_EQ(sink.All(), (std::vector<ServiceStatus>{StartPending(1), kStopPending}));
  EXPECT_TRUE(reported->All().empty());
}

TEST_F(ServiceFixture, RunThatIgnoresTheStopTimesOutAfterThirtySeconds) {
  run->ignoreStop = true;
  run->Ready();
  ASSERT_TRUE(sink.WaitCount(2));
  requests.queue.TryPush(ChangeRequest::kStop);
  // The pending status shows that the stop was taken up; only then may the clock move, or the 29
  // seconds could pass before the stop limit began.
  ASSERT_TRUE(sink.WaitCount(3));
  clock.Advance(29s);
  // A short real wait that gives a limit set too low the chance to show itself; the next second
  // then completes the thirty.
  EXPECT_EQ(execution.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1s);
  EXPECT_EQ(Outcome(), std::make_pair(true, 1u));
  ExpectReported("shutdown_timeout", "shutdown_timeout: context deadline exceeded");
  // The run was left behind, still stopping.
  EXPECT_TRUE(service.runActive());
}

TEST_F(ServiceFixture, ClosedControlChannelFails) {
  requests.queue.Close();
  EXPECT_EQ(Outcome(), std::make_pair(true, 1u));
  ExpectReported("service_control_closed", "service_control_closed: control channel closed");
}

TEST_F(ServiceFixture, RunThatReturnsBeforeReadinessIsIncomplete) {
  // Even a success result fails here, because the service never reached the running state.
  run->Finish(OkStatus());
  EXPECT_EQ(Outcome(), std::make_pair(true, 1u));
  ExpectReported("startup_incomplete", "startup_incomplete: exited before local control readiness");
}

TEST_F(ServiceFixture, RunFailureAfterReadinessIsReportedOnce) {
  run->Ready();
  ASSERT_TRUE(sink.WaitCount(2));
  run->Finish(Err(internal::newServiceFailure("print_engine", Error("loop broke"))));
  EXPECT_EQ(Outcome(), std::make_pair(true, 1u));
  ExpectReported("print_engine", "print_engine: loop broke");
  EXPECT_EQ(internal::failureSummary(reported->All()[0]), Summary("print_engine", 0));
}

TEST_F(ServiceFixture, RunFailureDuringStartupKeepsItsOwnStage) {
  // The run's own failure already names a stage, so it must not be covered by startup_incomplete.
  run->Finish(Err(internal::newServiceFailure("data_permissions", SystemError(5))));
  EXPECT_EQ(Outcome(), std::make_pair(true, 1u));
  ASSERT_EQ(reported->All().size(), 1u);
  EXPECT_EQ(internal::failureSummary(reported->All()[0]), Summary("data_permissions", 5));
}

TEST_F(ServiceFixture, CancelledRunIsNotAFailure) {
  run->Ready();
  ASSERT_TRUE(sink.WaitCount(2));
  // The cancellation sits beneath a stage, so Execute has to look through the chain to see that
  // this is an ordinary end.
  run->Finish(Err(internal::newServiceFailure("local_control_listener", Error::Cancelled())));
  EXPECT_EQ(Outcome(), std::make_pair(false, 0u));
  EXPECT_TRUE(reported->All().empty());
}

class ScriptedEventLog final : public EventLog {
 public:
  ScriptedEventLog(bool opens, bool writes) : opens_(opens), writes_(writes) {}
  // When opening is refused, open stays false, so a later WriteError or Close would fail the
  // expectations in those methods.
  bool Open() override {
    open = opens_;
    return opens_;
  }
  bool WriteError(const std::string& text) override {
    EXPECT_TRUE(open);
    if (writes_) written.push_back(text);
    return writes_;
  }
  void Close() override {
    EXPECT_TRUE(open);
    open = false;
    ++closes;
  }
  bool open = false;
  int closes = 0;
  std::vector<std::string> written;

 private:
  bool opens_, writes_;
};

std::string ReadAll(std::FILE* f) {
  // Goes back to the start, which is also what C requires between writing to a stream and reading
  // from it.
  std::rewind(f);
  std::string out;
  char buffer[512];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, f)) out.append(buffer, n);
  return out;
}

TEST(ReportFailure, EventOrOneLineOnTheFallbackStream) {
  struct Case {
    std::string name;
    bool opens, writes;
    bool event;
    int closes;
  };
  // The log is closed exactly when it was opened, even if the write was refused. The fallback line
  // appears in both cases where no event was written.
  const std::vector<Case> cases = {
      {"written to the log", true, true, true, 1},
      {"log will not open", false, false, false, 0},
      {"write refused", true, false, false, 1},
  };
  const Error err = internal::newServiceFailure("print_engine", Error("loop broke"));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedEventLog log(tc.opens, tc.writes);
    std::FILE* fallback = std::tmpfile();
    ASSERT_NE(fallback, nullptr);
    internal::reportFailureTo(log, err, fallback);
    const std::string line = Summary("print_engine", 0);
    EXPECT_EQ(log.written, tc.event ? std::vector<std::string>{line} : std::vector<std::string>{});
    EXPECT_EQ(ReadAll(fallback), tc.event ? "" : line + "\n");
    EXPECT_EQ(log.closes, tc.closes);
    std::fclose(fallback);
  }
}

TEST(RunMode, ATestProcessIsNotAService) {
  // systemd sets this variable for services that report their state, so under such a parent the
  // expectation below need not hold.
  if (std::getenv("NOTIFY_SOCKET") != nullptr) GTEST_SKIP() << "running under a service manager";
  auto asService = internal::startedByServiceManager();
  ASSERT_TRUE(asService.has_value()) << asService.error().Message();
  EXPECT_FALSE(*asService);
}

}  // namespace
}  // namespace calverin::host
