// runEngine over the real portable components (paths, data directories, instance lock,
// service log, printer manager, engine, local control server and client), with fakes of
// the cloud, the renderer and the store, and scripted engines and listeners where a test
// needs a component to end on its own.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "calverin/build_settings.h"
#include "core/defer.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_encoder.h"
#include "fakes/fake_printer.h"
#include "fakes/fake_store.h"
#include "host/failure.h"
#include "host/instance_lock.h"
#include "host/run_engine.h"
#include "host/host_test_support.h"
#include "ipc/client.h"
#include "ipc/ipc_test_support.h"
#include "support/temp_dir.h"

namespace calverin::host {
namespace {

using namespace std::chrono_literals;
using calverin::testing::TempDir;
using ipc::testing::UniquePipeName;
using testing::EngineRunner;
using testing::Latch;
using testing::ReadLog;

// One data directory and one pipe per test; the cloud, renderer and store are fakes.
struct Harness {
  // Stays above paths, which is initialised from dir.path(): members are built in declaration
  // order and destroyed in reverse, so the directory also outlives everything declared below it.
  TempDir dir;
  storage::Paths paths = storage::PathsUnder(dir.path());
  std::string pipe = UniquePipeName();
  // Held here and not only in the store, so a test can seed credentials before the run and every
  // store that newStore builds works on the same disk.
  std::shared_ptr<calverin::testing::FakeDisk> disk = std::make_shared<calverin::testing::FakeDisk>();
  // Atomic because newStore runs on the runner's thread under EngineRunner, while the test reads
  // the count from its own.
  std::atomic<int> storesBuilt{0};

  // Sets only the parts that need a fake or a private location; a test replaces further members on
  // the returned copy. newStore captures this, so the Harness must outlive the run: declare it
  // before the EngineRunner, whose destructor cancels and joins the thread first.
  Components components() {
    Components c;
    c.paths = [p = paths]() -> Result<storage::Paths> { return p; };
    c.newCloud = []() -> Result<std::shared_ptr<engine::Cloud>> {
      return std::make_shared<calverin::testing::FakeCloud>();
    };
    c.newRenderer = [](const std::filesystem::path&) -> Result<std::shared_ptr<engine::Encoder>> {
      return std::make_shared<calverin::testing::FakeEncoder>();
    };
    c.newStore = [this](const storage::Paths&) -> std::shared_ptr<engine::Store> {
      ++storesBuilt;
      return std::make_shared<calverin::testing::FakeStore>(disk);
    };
    c.newPrinters = [] {
      return std::make_shared<printer::Manager>(std::make_shared<calverin::testing::FakeFactory>());
    };
    c.pipeName = pipe;
    return c;
  }
};

// Sends one snapshot request with a two second limit. False covers a missing pipe, a timeout and
// an error answer alike, so it shows only that nobody served the pipe properly.
bool Answers(const std::string& pipe) {
  auto attempt = WithTimeout(Context::Background(), 2s);
  ipc::Request request;
  request.action = "snapshot";
  return ipc::PipeClient(pipe).Call(attempt.ctx, request).ok();
}

void ExpectStage(const Status& result, std::string_view stage) {
  ASSERT_FALSE(result.has_value()) << "expected a failure at " << stage;
  EXPECT_EQ(internal::failureStage(result.error()), stage) << result.error().Message();
}

// The last record must be the failure, with its one-line summary.
void ExpectLoggedFailure(const storage::Paths& paths, const Error& err) {
  // Call this only after runEngine has returned, when no more records can follow. Looking at the
  // back of the list then also proves that shutting down logged nothing after the failure.
  auto records = ReadLog(paths.logs);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().level, "ERROR");
  EXPECT_EQ(records.back().msg, "service failed");
  EXPECT_EQ(records.back().attrs["diagnostic"], internal::failureSummary(err));
}

TEST(RunEngine, ServesUntilStoppedThenReleasesEverything) {
  Harness h;
  EngineRunner run(h.components());
  ASSERT_TRUE(run.WaitReady());
  EXPECT_TRUE(Answers(h.pipe));

  run.RequestStop();
  // Result waits for runEngine to return, so the log read below is complete and the pipe and the
  // lock have had their chance to be released.
  ASSERT_TRUE(run.Result().has_value());
  EXPECT_EQ(run.ReadyCalls(), 1);
  auto records = ReadLog(h.paths.logs);
  EXPECT_EQ(testing::Messages(records),
            (std::vector<std::string>{"service starting", "service ready", "service stopped"}));
  EXPECT_EQ(records.front().attrs["version"], build::kVersion);
  EXPECT_EQ(records[1].attrs["version"], build::kVersion);

  // The pipe is gone and the data directory is free for the next start.
  EXPECT_FALSE(Answers(h.pipe));
  // The lock is held by a temporary and ends with this statement, before the temporary directory
  // is removed.
  EXPECT_TRUE(LockInstance(h.paths.root).has_value());
}

// The fake store, except that loading the credentials waits until `loaded` opens.
class SlowCredentials final : public engine::Store {
 public:
  SlowCredentials(std::shared_ptr<calverin::testing::FakeDisk> disk, std::shared_ptr<Latch> loaded)
      : inner_(std::move(disk)), loaded_(std::move(loaded)) {}
  Result<model::Credentials> LoadCredentials() override {
    // Waits on the background context, so stopping the engine does not end this call. Only opening
    // the latch does, and a test has to open it on every way out.
    loaded_->Wait(Context::Background());
    return inner_.LoadCredentials();
  }
  Status SaveCredentials(const model::Credentials& c) override { return inner_.SaveCredentials(c); }
  Status ClearCredentials() override { return inner_.ClearCredentials(); }
  Status CheckCredentialsWritable() override { return inner_.CheckCredentialsWritable(); }
  Result<std::vector<model::USBMapping>> LoadMappings() override { return inner_.LoadMappings(); }
  Status SaveMappings(const std::vector<model::USBMapping>& m) override { return inner_.SaveMappings(m); }
  Status PutJournal(const model::JournalEntry& e) override { return inner_.PutJournal(e); }
  Status DeleteJournal(uint64_t jobID) override { return inner_.DeleteJournal(jobID); }
  Result<std::optional<model::JournalEntry>> ReadJournal(uint64_t jobID) override {
    return inner_.ReadJournal(jobID);
  }
  Result<std::vector<model::JournalEntry>> ListJournal() override { return inner_.ListJournal(); }

 private:
  calverin::testing::FakeStore inner_;
  std::shared_ptr<Latch> loaded_;
};

// A paired agent never shows as unpaired at start: while its credentials are still loading
// nobody gets a snapshot, and the first one anybody gets says paired.
TEST(RunEngine, FirstSnapshotOfAPairedAgentSaysPaired) {
  Harness h;
  // Seeded before the runner starts, since the engine may ask for the credentials as soon as its
  // thread is running.
  h.disk->SetCredentials(model::Credentials{.agentID = 7, .agentToken = "token", .restaurantID = 3, .agentName = "Front counter"});
  auto loaded = std::make_shared<Latch>();
  Components c = h.components();
  // Replaces the harness factory, so storesBuilt stays at zero in this test. The store shares the
  // harness disk and therefore finds the credentials set above.
  c.newStore = [&](const storage::Paths&) -> std::shared_ptr<engine::Store> {
    return std::make_shared<SlowCredentials>(h.disk, loaded);
  };
  EngineRunner run(c);
  // Declared after run, so it is destroyed before it on every exit, including a failed assertion.
  // Otherwise the runner's destructor would join a thread that is still held in LoadCredentials,
  // which ignores cancellation.
  Defer unblock([&] { loaded->Open(); });  // before the runner waits for the engine to end

  ipc::Request request;
  request.action = "snapshot";
  // Polls for half a second. An attempt that uses its full 100 ms plus the 20 ms sleep takes 120
  // ms, which gives five attempts, starting at about 0, 120, 240, 360 and 480 ms; quick refusals
  // give more.
  const auto until = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < until) {
    auto attempt = WithTimeout(Context::Background(), 100ms);
    auto answer = ipc::PipeClient(h.pipe).Call(attempt.ctx, request);
    ASSERT_FALSE(answer.ok()) << "answered before the credentials were loaded, paired "
                              << answer.response.snapshot.paired;
    std::this_thread::sleep_for(20ms);
  }
  // Readiness has to wait for the credentials too: the ready callback may not have run while the
  // latch is closed.
  EXPECT_EQ(run.ReadyCalls(), 0);

  loaded->Open();
  ASSERT_TRUE(run.WaitReady());
  auto attempt = WithTimeout(Context::Background(), 2s);
  auto answer = ipc::PipeClient(h.pipe).Call(attempt.ctx, request);
  ASSERT_TRUE(answer.ok()) << answer.error->Message();
  EXPECT_TRUE(answer.response.snapshot.paired);
  run.RequestStop();
  EXPECT_TRUE(run.Result().has_value());
}

// Breaks one build step at a time and checks four things: the stage in the error, the system code
// kept beneath it, that no store was built, and whether the failure reached the service log.
TEST(RunEngine, EachBuildStepFailsWithItsStage) {
  struct Case {
    std::string_view stage;
    std::function<void(Components&)> breakIt;
    bool logged;  // the log was open when it failed
  };
  // The text and the code sit on different levels of the error chain. The message checked below
  // shows only "refused", while SystemCode still has to find the 5 underneath.
  const Error cause = Error::WithCause("refused", SystemError(5));
  // Listed so that the log's place in the sequence shows: the first four steps fail before a log
  // is open, the cloud client and the renderer fail after it. A step that moves across that point
  // needs its logged flag changed.
  const std::vector<Case> cases = {
      {kStageDataPaths, [&](Components& c) { c.paths = [&]() -> Result<storage::Paths> { return Err(cause); }; }, false},
      {kStageDataPermissions, [&](Components& c) { c.ensure = [&](const storage::Paths&) -> Status { return Err(cause); }; }, false},
      {kStageServiceInstance, [&](Components& c) {
         c.lockInstance = [&](const storage::Paths&) -> Result<std::unique_ptr<InstanceLock>> { return Err(cause); };
       }, false},
      {kStageLogPermissions, [&](Components& c) {
         c.openLog = [&](const storage::Paths&) -> Result<diagnostics::LogHandle> { return Err(cause); };
       }, false},
      {kStageCloudClient, [&](Components& c) {
         c.newCloud = [&]() -> Result<std::shared_ptr<engine::Cloud>> { return Err(cause); };
       }, true},
      {kStageRenderer, [&](Components& c) {
         c.newRenderer = [&](const std::filesystem::path&) -> Result<std::shared_ptr<engine::Encoder>> { return Err(cause); };
       }, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.stage);
    // A fresh directory for each case, so the records read below can only come from this case.
    Harness h;
    Components c = h.components();
    tc.breakIt(c);
    bool readyCalled = false;
    // Runs on the test's own thread: a failed build step must return by itself without any stop
    // request, and readyCalled needs no lock.
    Status result = internal::runEngine(Context::Background(), [&] { readyCalled = true; }, c);
    ExpectStage(result, tc.stage);
    EXPECT_EQ(result.error().Message(), std::string(tc.stage) + ": refused");
    EXPECT_EQ(SystemCode(result.error()), 5);
    // The semicolon belongs to the searched text: it keeps os_error=5 from also matching a longer
    // code such as 53.
    EXPECT_NE(internal::failureSummary(result.error()).find(fmt::format("stage={} os_error=5;", tc.stage)),
              std::string::npos);
    EXPECT_FALSE(readyCalled);
    EXPECT_EQ(h.storesBuilt.load(), 0);
    if (tc.logged) {
      ExpectLoggedFailure(h.paths, result.error());
    } else {
      // Holds whether or not the log directory was created, because ReadLog opens it with an error
      // code and a missing directory yields no records.
      EXPECT_TRUE(ReadLog(h.paths.logs).empty());
    }
  }
}

TEST(RunEngine, DataDirectoryThatCannotBeCreatedKeepsTheSystemCode) {
  Harness h;
  // ProgramData is a plain file: nothing can be created beneath it.
  const auto blocker = h.dir.path() / "ProgramData";
  // The temporary stream creates the file and closes it at the end of the statement, so it is in
  // place before the run tries to make directories under it.
  std::ofstream(blocker) << "not a directory";
  Components c = h.components();
  c.paths = [p = storage::PathsUnder(blocker)]() -> Result<storage::Paths> { return p; };

  Status result = internal::runEngine(Context::Background(), [] {}, c);
  ExpectStage(result, kStageDataPermissions);
  // The number differs between platforms, so the test takes whatever non-zero code the failure
  // carries and expects that same number in the summary.
  const auto code = SystemCode(result.error());
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0);
  EXPECT_NE(internal::failureSummary(result.error()).find(fmt::format("stage=data_permissions os_error={};", *code)),
            std::string::npos);
}

TEST(RunEngine, StopBeforeTheChannelAnswersIsSuccessWithoutReady) {
  Harness h;
  Components c = h.components();
  auto probing = std::make_shared<Latch>();
  // Stands in for the probe: it signals that it has been entered, then holds until its context
  // ends and returns that context's error. runEngine must turn this into success, because the
  // cause was a requested stop.
  c.readiness = [probing](const Context& ctx, const std::string&) -> Status {
    probing->Open();
    ctx.Wait();
    return Err(*ctx.Err());
  };
  EngineRunner run(c);
  // Waiting for the probe to be entered makes sure the stop arrives during the readiness check and
  // not before the components were built.
  ASSERT_TRUE(probing->Wait(WithTimeout(Context::Background(), 60s).ctx));
  run.RequestStop();
  EXPECT_TRUE(run.Result().has_value());
  EXPECT_EQ(run.ReadyCalls(), 0);
  EXPECT_EQ(testing::Messages(ReadLog(h.paths.logs)),
            (std::vector<std::string>{"service starting", "service stopped"}));
}

// Wraps the real engine to note what the log held at the moment its run returned.
class WatchedEngine final : public engine::Engine {
 public:
  WatchedEngine(std::shared_ptr<engine::Engine> inner, std::filesystem::path logs)
      : inner_(std::move(inner)), logs_(std::move(logs)) {}
  // Reads the log after the inner run has ended but before handing its result back, so the copy
  // holds what was logged while runEngine was still waiting for the engine.
  Status Run(const Context& ctx) override {
    Status r = inner_->Run(ctx);
    logAtReturn = testing::Messages(ReadLog(logs_));
    // Set after logAtReturn, which has no lock of its own: a reader that sees the flag true may
    // read the vector.
    returned = true;
    return r;
  }
  Status WaitStateKnown(const Context& ctx) override { return inner_->WaitStateKnown(ctx); }
  model::ServiceSnapshot DetectPrinters(const Context& ctx) override { return inner_->DetectPrinters(ctx); }
  Result<std::vector<std::string>> ListUSBQueues(const Context& ctx) override { return inner_->ListUSBQueues(ctx); }
  Result<model::Credentials> Pair(const Context& ctx, std::string_view code) override { return inner_->Pair(ctx, code); }
  Status SetUSBMappings(const std::vector<model::USBMapping>& m) override { return inner_->SetUSBMappings(m); }
  model::ServiceSnapshot Snapshot() const override { return inner_->Snapshot(); }
  Status TestPrint(const Context& ctx, uint64_t id) override { return inner_->TestPrint(ctx, id); }
  Status Unpair(const Context& ctx) override { return inner_->Unpair(ctx); }

  std::atomic<bool> returned{false};
  std::vector<std::string> logAtReturn;

 private:
  std::shared_ptr<engine::Engine> inner_;
  std::filesystem::path logs_;
};

TEST(RunEngine, NoAnswerWithinTheLimitStopsTheEngineThenFails) {
  Harness h;
  Components c = h.components();
  // Shortened so that the test reaches the limit quickly; the probe below would otherwise keep
  // asking for the whole normal limit.
  c.readinessLimit = 300ms;
  // The probe asks a pipe nobody serves, as if the server never answered.
  c.readiness = [other = UniquePipeName()](const Context& ctx, const std::string&) {
    return internal::waitLocalControl(ctx, other);
  };
  std::shared_ptr<WatchedEngine> watched;
  // Wraps the real engine and keeps a second reference in watched, so its notes can still be read
  // after runEngine has dropped its own.
  c.newEngine = [&](EngineParts parts) {
    watched = std::make_shared<WatchedEngine>(NewEngine(std::move(parts)), h.paths.logs);
    return watched;
  };

  bool readyCalled = false;
  Status result = internal::runEngine(Context::Background(), [&] { readyCalled = true; }, c);
  ExpectStage(result, kStageReadiness);
  // Tells the elapsed limit apart from a cancellation, which runEngine would treat as a stop and
  // report as success.
  EXPECT_TRUE(IsDeadlineExceeded(result.error())) << result.error().Message();
  EXPECT_FALSE(readyCalled);
  // Checks the pointer, then the flag, before logAtReturn is read: without a returned run there
  // would be nothing valid to compare.
  ASSERT_TRUE(watched && watched->returned);
  // The engine had stopped before the failure was logged.
  EXPECT_EQ(watched->logAtReturn, std::vector<std::string>{"service starting"});
  ExpectLoggedFailure(h.paths, result.error());
}

// An engine or listener that ends with a scripted result once `trigger` opens, and
// otherwise runs until its context ends.
struct Script {
  // The latch also protects result: set result before opening the trigger, and read it only once
  // Wait has returned true.
  Latch trigger;
  Status result;
};

class ScriptedEngine final : public engine::Engine {
 public:
  explicit ScriptedEngine(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // Three outcomes. With a script whose trigger opens, the scripted result is returned; with a
  // script whose context ends first, success; without a script it waits for the context and then
  // returns success. The flag is set last, just before returning.
  Status Run(const Context& ctx) override {
    Status r = script_ && script_->trigger.Wait(ctx) ? script_->result : OkStatus();
    if (!script_) ctx.Wait();
    returned = true;
    return r;
  }
  Status WaitStateKnown(const Context&) override { return OkStatus(); }
  model::ServiceSnapshot DetectPrinters(const Context&) override { return {}; }
  Result<std::vector<std::string>> ListUSBQueues(const Context&) override { return std::vector<std::string>{}; }
  Result<model::Credentials> Pair(const Context&, std::string_view) override { return model::Credentials{}; }
  Status SetUSBMappings(const std::vector<model::USBMapping>&) override { return OkStatus(); }
  model::ServiceSnapshot Snapshot() const override { return {}; }
  Status TestPrint(const Context&, uint64_t) override { return OkStatus(); }
  Status Unpair(const Context&) override { return OkStatus(); }

  std::atomic<bool> returned{false};

 private:
  std::shared_ptr<Script> script_;
};

class ScriptedListener final : public ipc::Listener {
 public:
  explicit ScriptedListener(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  // If the context ends before the trigger opens, control falls through to ctx.Wait, which returns
  // at once, and the listener ends with success. An open trigger wins even when the context has
  // ended too.
  Status Serve(const Context& ctx) override {
    if (script_ && script_->trigger.Wait(ctx)) return script_->result;
    ctx.Wait();
    return OkStatus();
  }

 private:
  std::shared_ptr<Script> script_;
};

// Crosses who ends, when and with what. Before readiness any end is a failure, and a success
// result becomes "component stopped unexpectedly". After readiness a success or a cancellation
// counts as a clean stop, and only a real error fails the run.
TEST(RunEngine, ComponentsThatEndOnTheirOwn) {
  struct Case {
    std::string name;
    bool engineEnds;    // else the listener ends
    bool afterReady;    // it ends after the channel answered
    Status result;      // what it ends with
    std::string want;   // runEngine's error message; empty: success
  };
  const std::vector<Case> cases = {
      {"listener fails at start", false, false, Err("pipe in use"), "local_control_listener: pipe in use"},
      {"listener ends at start", false, false, OkStatus(), "local_control_listener: component stopped unexpectedly"},
      {"engine fails at start", true, false, Err("loop broke"), "print_engine: loop broke"},
      {"engine ends at start", true, false, OkStatus(), "print_engine: component stopped unexpectedly"},
      {"listener fails when ready", false, true, Err("accept failed"), "local_control_listener: accept failed"},
      {"listener cancelled when ready", false, true, Err(Wrap("accept", Error::Cancelled())), ""},
      {"listener ends when ready", false, true, OkStatus(), ""},
      {"engine fails when ready", true, true, Err("loop broke"), "print_engine: loop broke"},
      {"engine ends when ready", true, true, OkStatus(), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness h;
    auto script = std::make_shared<Script>();
    script->result = tc.result;
    // For the early cases the trigger is open before the run starts, so the component ends as soon
    // as it is run.
    if (!tc.afterReady) script->trigger.Open();
    // Assigned on the runner's thread and read here only after Result has returned, which orders
    // the two accesses. It is captured by reference and so must be declared before run.
    std::shared_ptr<ScriptedEngine> engine;
    Components c = h.components();
    c.newEngine = [&](EngineParts) {
      // The component that is not under test gets no script and runs until its context ends, so
      // only one of the two can end the run.
      engine = std::make_shared<ScriptedEngine>(tc.engineEnds ? script : nullptr);
      return engine;
    };
    c.newListener = [&](engine::Controller&, const std::string&) {
      return std::make_unique<ScriptedListener>(tc.engineEnds ? nullptr : script);
    };
    // In the early cases the probe never succeeds but waits for its context. Readiness therefore
    // cannot overtake the component that is ending, and the ready count of zero is certain.
    c.readiness = [&](const Context& ctx, const std::string&) -> Status {
      if (tc.afterReady) return OkStatus();
      ctx.Wait();
      return Err(*ctx.Err());
    };

    // For the late cases the ready callback opens the trigger, which places the end strictly after
    // readiness. No test code asks for a stop: runEngine has to return because a component ended.
    EngineRunner run(c, [script] { script->trigger.Open(); });
    Status result = run.Result();
    EXPECT_EQ(run.ReadyCalls(), tc.afterReady ? 1 : 0);
    ASSERT_TRUE(engine);
    // Holds in the listener cases as well: runEngine must stop the engine and wait for it before
    // it returns.
    EXPECT_TRUE(engine->returned);
    if (tc.want.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(ReadLog(h.paths.logs).back().msg, "service stopped");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().Message(), tc.want);
      ExpectLoggedFailure(h.paths, result.error());
    }
  }
}

TEST(RunEngine, ListenerFailureAfterReadinessIsTheLastLogRecord) {
  Harness h;
  auto script = std::make_shared<Script>();
  // The code 5 lies beneath the message, so the two log attributes checked at the end differ:
  // diagnostic carries the stage and the code, error carries the text without the code.
  script->result = Err(Error::WithCause("accept local control connection", SystemError(5)));
  Components c = h.components();
  c.newListener = [&](engine::Controller&, const std::string&) { return std::make_unique<ScriptedListener>(script); };
  c.readiness = [](const Context&, const std::string&) { return OkStatus(); };

  // The listener fails from within the ready callback's signal, so the failure comes while the
  // engine is still running and has yet to be stopped. Its record must still be the last one.
  EngineRunner run(c, [script] { script->trigger.Open(); });
  Status result = run.Result();
  ExpectStage(result, kStageListener);
  auto records = ReadLog(h.paths.logs);
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().msg, "service failed");
  EXPECT_EQ(records.back().attrs["diagnostic"],
            fmt::format(R"(Calverin Print Agent {}: stage=local_control_listener os_error=5; see ProgramData\Calverin\PrintAgent\logs)",
                        build::kVersion));
  EXPECT_EQ(records.back().attrs["error"], "local_control_listener: accept local control connection");
}

TEST(RunEngine, SecondInstanceFailsAndLeavesTheFirstServing) {
  Harness first;
  EngineRunner running(first.components());
  ASSERT_TRUE(running.WaitReady());
  // Counted before the second start, so that a log file created by the refused instance would show
  // as a difference.
  const auto logFilesBefore = std::distance(std::filesystem::directory_iterator(first.paths.logs),
                                            std::filesystem::directory_iterator{});

  // Same data directory, its own pipe: it must stop before its store or log exist.
  Harness second;
  Components c = second.components();
  // Only the paths are shared. The pipe and the store counter stay those of second, so the refusal
  // can come only from the data directory's lock, and storesBuilt counts this instance alone.
  c.paths = [p = first.paths]() -> Result<storage::Paths> { return p; };
  bool readyCalled = false;
  Status result = internal::runEngine(Context::Background(), [&] { readyCalled = true; }, c);
  ExpectStage(result, kStageServiceInstance);
  EXPECT_EQ(result.error().Message(),
            "service_instance: another Calverin Print Agent service is already running");
  EXPECT_FALSE(readyCalled);
  EXPECT_EQ(second.storesBuilt.load(), 0);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first.paths.logs),
                          std::filesystem::directory_iterator{}),
            logFilesBefore);

  // The first carries on undisturbed and stops cleanly.
  EXPECT_TRUE(Answers(first.pipe));
  // Only looks at the future without taking its value, so Result can still be called below.
  EXPECT_FALSE(running.Finished());
  running.RequestStop();
  EXPECT_TRUE(running.Result().has_value());
  EXPECT_EQ(ReadLog(first.paths.logs).back().msg, "service stopped");

  // Once it has stopped, the next start on the directory goes ahead.
  EngineRunner next(c);
  EXPECT_TRUE(next.WaitReady());
  next.RequestStop();
  EXPECT_TRUE(next.Result().has_value());
}

TEST(WaitLocalControl, EndsWithTheContextWhenNobodyAnswers) {
  auto limited = WithTimeout(Context::Background(), 250ms);
  Status r = internal::waitLocalControl(limited.ctx, UniquePipeName());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));

  auto cancelled = WithCancel(Context::Background());
  // Cancelled before the call, so waitLocalControl must notice a context that has already ended
  // and not only one that ends while it is waiting. The error must say which of the two endings it
  // was.
  cancelled.cancel();
  r = internal::waitLocalControl(cancelled.ctx, UniquePipeName());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCancelled(r.error()));
}

}  // namespace
}  // namespace calverin::host
