// The job's whole road on this machine with the real programs: the local cloud simulator,
// the service built to talk to it, the virtual printer and the control client. A job goes
// from the simulated cloud to a printed page and back as "printed"; then the service is
// killed at each step of a job (claimed, printing, printed but not acknowledged), started
// again on the same data folder, and the cloud must hear the report that step calls for,
// with nothing ever printed twice.
//
// Then the printers misbehave: one jams with a queue of jobs while the kitchen's printer
// goes on printing, one runs out of paper before its jobs are claimed, and one runs out
// right before a job's first byte.
//
// Program paths and the simulator's fixed port and CA directory come from CMake. Each test
// runs in a process of its own inside private namespaces (road_main.cpp), so the fixed port,
// the default control socket and the machine key never meet another run's.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

#include "road_fixture.h"

namespace calverin::e2e {

extern std::optional<std::string> isolationProblem;

namespace {

constexpr std::string_view kRestartedBeforePrinting = "Print Agent restarted before physical printing";
constexpr std::string_view kDiskFull = "The disk is full: print jobs cannot be recorded.";

class Road : public RoadFixture {
 protected:
  void SetUp() override {
    if (isolationProblem) GTEST_SKIP() << *isolationProblem;
    programData_ = dir_.path() / "programdata";
    StartRoad(CALVERIN_E2E_CA_DIR);
  }

  void TearDown() override {
    if (HasFailure()) {
      PrintProgramLogs();
      if (!kitchen_.log().empty()) PrintLogTail(kitchen_.log());
      for (const fs::path& log : ServiceLogs()) PrintLogTail(log);
    }
    // Every program goes on every way out; the Child objects would kill them anyway.
    service_.Stop(30s);
    printer_.Stop(10s);
    kitchen_.Stop(10s);
    sim_.Stop(15s);
    if (!smallDisk_.empty()) ::umount2(smallDisk_.c_str(), MNT_DETACH);
  }

  std::vector<fs::path> ServiceLogs() const {
    std::vector<fs::path> logs;
    for (const auto& entry : fs::recursive_directory_iterator(programData_, fs::directory_options::skip_permission_denied)) {
      if (entry.path().extension() == ".log") logs.push_back(entry.path());
    }
    return logs;
  }

  void StartService() override {
    service_ = Child({CALVERIN_E2E_SERVICE}, dir_.path() / fmt::format("service-{}.log", ++serviceStarts_),
                     {{"ProgramData", programData_.string()}});
    ASSERT_TRUE(Eventually([&] { return Ctl({"snapshot"}).exitStatus == 0; }, 90s)) << ReadFile(service_.log());
  }

  CtlResult Ctl(const std::vector<std::string>& args) override { return RunCtl(CALVERIN_E2E_CTL, args, dir_.path()); }

  void Hold(std::string_view action, bool hold, std::string_view waiting = "answer") {
    ASSERT_FALSE(admin_->Post("/admin/holds", json::Encode({{"action", action}, {"hold", hold}, {"waiting", waiting}}))
                     .is_null())
        << admin_->lastError;
  }

  // Whether a request of this action for the job is waiting on its hold.
  bool Waiting(std::string_view action, uint64_t job) {
    const json::Value holds = admin_->Get("/admin/holds");
    if (holds.is_null()) return false;
    for (const auto& w : holds["waiting"]) {
      if (w["action"] == action && w["job_id"] == job) return true;
    }
    return false;
  }

  // A second printer, the kitchen's, printing into a directory of its own; the service
  // is started again to read it with its configuration.
  void AddKitchenPrinter() {
    kitchenDir_ = dir_.path() / "kitchen";
    kitchen_ = Child({CALVERIN_E2E_PRINTER, "--listen", "127.0.0.1:0", "--out", kitchenDir_.string()},
                     dir_.path() / "kitchen.log");
    std::optional<int> port;
    ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(kitchen_.log())).has_value(); }, 30s))
        << ReadFile(kitchen_.log());
    RegisterPrinter(kKitchenID, "Kitchen", *port);
    ASSERT_FALSE(HasFatalFailure());
    service_.Stop(30s);
    StartService();
  }

  // The front printer again on its port, reporting `status` through DLE EOT.
  void RestartPrinterWithStatus(const std::string& status) {
    printer_.Stop(10s);
    const fs::path log = dir_.path() / fmt::format("printer-{}.log", ++printerStarts_);
    printer_ = Child({CALVERIN_E2E_PRINTER, "--listen", fmt::format("127.0.0.1:{}", printerPort_), "--out",
                      printerDir_.string(), "--status", status},
                     log);
    ASSERT_TRUE(Eventually([&] { return ListeningPort(log).has_value(); }, 30s)) << ReadFile(log);
  }

  json::Value FrontPrinter() {
    const json::Value snapshot = Ctl({"snapshot"}).json["snapshot"];
    for (const auto& p : snapshot["printers"]) {
      if (p["printer_id"] == kPrinterID) return p;
    }
    return json::Value::object();
  }

  // The front printer (the only one) as the cloud last heard of it in a heartbeat.
  json::Value HeartbeatPrinter() {
    const json::Value agents = admin_->Get("/admin/agents");
    if (agents.is_null() || agents["items"].empty()) return json::Value::object();
    const json::Value& printers = agents["items"][0]["last_heartbeat"]["printers"];
    return printers.is_array() && printers.size() == 1 ? printers[0] : json::Value::object();
  }

  std::string ServiceLog() const {
    std::string text;
    for (const fs::path& log : ServiceLogs()) text += ReadFile(log);
    return text;
  }

  static constexpr uint64_t kKitchenID = 8;
  fs::path programData_;
  fs::path kitchenDir_;
  Child kitchen_;
  fs::path smallDisk_;  // a file system of its own mounted here, when the test made one
};

TEST_F(Road, JobsTravelFromTheCloudToPaperAndBack) {
  // The first job is watched step by step: its acknowledgement waits until the page is out.
  Hold("complete", true);
  const uint64_t first = Queue(Sample("receipt-latin.json"));
  ASSERT_TRUE(Eventually([&] { return Waiting("complete", first); }, 90s)) << Job(first).dump();
  EXPECT_EQ(Status(first), "printing");  // claimed, renewed for printing, not yet acknowledged
  // The printer has every byte; it saves the page once it has decoded them.
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == 1; }, 30s));
  Hold("complete", false);
  ASSERT_TRUE(Eventually([&] { return Status(first) == "printed"; }));

  const uint64_t chinese = Queue(Sample("receipt-chinese.json"));
  const uint64_t qr = Queue(Sample("receipt-qr.json"));
  ASSERT_TRUE(Eventually([&] { return Status(chinese) == "printed" && Status(qr) == "printed"; }, 90s));
  for (uint64_t id : {first, chinese, qr}) {
    const json::Value job = Job(id);
    EXPECT_EQ(job["claims"], 1) << job.dump();
    EXPECT_EQ(job["completions"], 1) << job.dump();
    EXPECT_EQ(job["failures"], 0) << job.dump();
  }
  // The printer has every byte once the job is reported printed; its page file follows.
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) >= 3; }, 30s));
  EXPECT_EQ(CountPages(printerDir_), 3);

  // The test page goes from the control client straight to the printer.
  const CtlResult test = Ctl({"test-print", std::to_string(kPrinterID)});
  EXPECT_EQ(test.exitStatus, 0) << test.out;
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == 4; }, 30s));

  // The operator's view: the printer is online and the recent jobs are the cloud's.
  EXPECT_TRUE(Eventually([&] {
    const json::Value snapshot = Ctl({"snapshot"}).json["snapshot"];
    return snapshot["printers"].size() == 1 && snapshot["printers"][0]["status"] == "online" &&
           snapshot["recent_jobs"].size() == 3 && snapshot["recent_jobs"][0]["status"] == "printed" &&
           snapshot["pending_jobs"] == 0;
  }, 30s)) << Ctl({"snapshot"}).out;
}

TEST_F(Road, KilledWhileClaimedTheJobIsHandedBackAndPrintedOnce) {
  Hold("renew-lease", true);
  const uint64_t job = Queue(Sample("receipt-latin.json"));
  ASSERT_TRUE(Eventually([&] { return Waiting("renew-lease", job); }, 90s)) << Job(job).dump();
  service_.Kill();
  // The renewal never reached the cloud as far as the dead service is concerned.
  Hold("renew-lease", false, "drop");
  EXPECT_EQ(CountPages(printerDir_), 0);

  StartService();
  ASSERT_TRUE(Eventually([&] { return Status(job) == "printed"; }, 90s)) << Job(job).dump();
  const json::Value state = Job(job);
  ASSERT_EQ(state["reports"].size(), 2u) << state.dump();
  EXPECT_EQ(state["reports"][0]["action"], "fail");
  EXPECT_EQ(state["reports"][0]["retry"], true);
  EXPECT_EQ(state["reports"][0]["message"], kRestartedBeforePrinting);
  EXPECT_EQ(state["reports"][0]["accepted"], true);
  EXPECT_EQ(state["reports"][1]["action"], "complete");
  EXPECT_EQ(state["claims"], 2);
  EXPECT_EQ(state["completions"], 1);
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) >= 1; }, 30s));
  EXPECT_EQ(CountPages(printerDir_), 1);
}

TEST_F(Road, KilledWhilePrintingTheJobIsUncertainAndNeverRepeated) { KillWhilePrintingThenRestart(); }

TEST_F(Road, KilledBeforeTheAcknowledgementTheJobIsCompletedWithoutReprinting) {
  Hold("complete", true);
  const uint64_t job = Queue(Sample("receipt-chinese.json"));
  ASSERT_TRUE(Eventually([&] { return Waiting("complete", job); }, 90s)) << Job(job).dump();
  service_.Kill();
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == 1; }, 30s));
  Hold("complete", false, "drop");

  StartService();
  ASSERT_TRUE(Eventually([&] { return Status(job) == "printed"; }, 90s)) << Job(job).dump();
  PrintSentinel();
  const json::Value state = Job(job);
  ASSERT_EQ(state["reports"].size(), 1u) << state.dump();
  EXPECT_EQ(state["reports"][0]["action"], "complete");
  EXPECT_EQ(state["claims"], 1);
  EXPECT_EQ(state["completions"], 1);
  EXPECT_EQ(CountPages(printerDir_), 2);  // the job once, then the sentinel
}

// The front printer takes connections and stops reading, with a queue of jobs for it; the
// kitchen's tickets still print at once, while the jammed printer's first job is still on
// its way. Once the jam clears, the jobs that never reached it print, each once.
//
// bench/jam_bench.sh runs this with CALVERIN_JAM_JOBS (the jammed printer's queue, 16 by
// default) and CALVERIN_JAM_REPORT set, which waits as long as a service that lets the jam
// hold everything would need, prints the kitchen's figures and stops there.
TEST_F(Road, JammedPrinterHoldsOnlyItsOwnJobs) {
  const char* jobsText = std::getenv("CALVERIN_JAM_JOBS");
  const int jammed = jobsText != nullptr && std::atoi(jobsText) > 0 ? std::atoi(jobsText) : 16;
  const bool report = std::getenv("CALVERIN_JAM_REPORT") != nullptr;
  AddKitchenPrinter();
  ASSERT_FALSE(HasFatalFailure());
  printer_.Stop(10s);
  StartPrinter("stall", printerPort_);
  ASSERT_FALSE(HasFatalFailure());

  const json::Value queued = admin_->Post(fmt::format("/admin/printers/{}/jobs?count={}", kPrinterID, jammed), LongReceipt());
  ASSERT_FALSE(queued.is_null()) << admin_->lastError;
  std::vector<uint64_t> jams;
  for (const auto& item : queued["items"]) jams.push_back(item["id"].get<uint64_t>());
  ASSERT_EQ(jams.size(), static_cast<size_t>(jammed));
  ASSERT_TRUE(Eventually([&] { return Status(jams[0]) == "printing" && SendQueuedTo(printerPort_); }, StepWait()))
      << Job(jams[0]).dump();

  std::vector<uint64_t> tickets;
  for (int i = 0; i < 3; ++i) {
    const json::Value ticket = admin_->Post(fmt::format("/admin/printers/{}/jobs", kKitchenID), Sample("receipt-latin.json"));
    ASSERT_FALSE(ticket.is_null()) << admin_->lastError;
    tickets.push_back(ticket["items"][0]["id"].get<uint64_t>());
  }
  const auto allPrinted = [&] {
    for (uint64_t id : tickets) {
      if (Status(id) != "printed") return false;
    }
    return true;
  };
  ASSERT_TRUE(Eventually(allPrinted, report ? 900s : StepWait())) << Job(tickets.back()).dump();
  // The jam has not let go of its first job yet: its write waits out its own limit.
  const std::string jamState = Status(jams[0]);
  const json::Value stats = admin_->Get(fmt::format("/admin/stats?since_job={}", tickets[0]));
  if (report) {
    // The figures are what the report is for; a service that let the jam hold everything
    // would take long to clear it, and the checks below are ctest's.
    std::cout << fmt::format("jammed printer with {} jobs: kitchen tickets queue to printed ms p50 {:.0f} max {:.0f}\n",
                             jammed, stats["latency_ms"]["p50"].get<double>(), stats["latency_ms"]["max"].get<double>());
    return;
  }
  EXPECT_EQ(jamState, "printing");
  EXPECT_TRUE(Eventually([&] { return CountPages(kitchenDir_) == 3; }, 30s));

  // The jam clears: the job that was on its way may be on paper and is not repeated; every
  // other one prints once.
  printer_.Stop(10s);
  StartPrinter("normal", printerPort_);
  ASSERT_FALSE(HasFatalFailure());
  const auto settled = [&] {
    int printed = 0;
    for (uint64_t id : jams) printed += Status(id) == "printed";
    return printed == jammed - 1 && Status(jams[0]) == "failed";
  };
  ASSERT_TRUE(Eventually(settled, StepWait())) << Job(jams[0]).dump();
  for (uint64_t id : jams) {
    const json::Value job = Job(id);
    EXPECT_EQ(job["completions"], id == jams[0] ? 0 : 1) << job.dump();
  }
  EXPECT_EQ(Job(jams[0])["reports"][0]["retry"], false);
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == jammed - 1; }, 30s));
  EXPECT_EQ(CountPages(printerDir_), jammed - 1);
}

// A printer out of paper is told as such everywhere and gets no jobs until it is refilled;
// then its job prints, claimed once.
TEST_F(Road, PrinterOutOfPaperIsToldAndGetsNoJobsUntilRefilled) {
  RestartPrinterWithStatus("paper-end");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] {
    const json::Value p = FrontPrinter();
    return p.value("status", "") == "error" && p.value("error_message", "") == "printer is out of paper";
  }, StepWait())) << Ctl({"snapshot"}).out;
  const uint64_t job = Queue(Sample("receipt-latin.json"));
  ASSERT_TRUE(Eventually([&] { return HeartbeatPrinter().value("error_message", "") == "printer is out of paper"; },
                         StepWait()))
      << admin_->Get("/admin/agents").dump();
  EXPECT_EQ(HeartbeatPrinter()["status"], "error");
  EXPECT_EQ(Status(job), "queued");
  EXPECT_EQ(Job(job)["claims"], 0);
  const std::string log = ServiceLog();
  EXPECT_NE(log.find(R"("msg":"printer status changed","printer_id":7,"diagnostic":"error","error":"printer is out of paper")"),
            std::string::npos)
      << log;

  printer_.Stop(10s);
  StartPrinter("normal", printerPort_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return Status(job) == "printed"; }, StepWait())) << Job(job).dump();
  EXPECT_EQ(Job(job)["claims"], 1);
  EXPECT_EQ(Job(job)["failures"], 0);
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == 1; }, 30s));
  EXPECT_TRUE(Eventually([&] { return FrontPrinter().value("status", "") == "online"; }, StepWait()));
}

// The roll runs out after the job was claimed: the printer's own status, asked right before
// the first byte, stops it. Nothing is on paper, so the job goes back to the cloud with
// retry and prints once the printer is refilled.
TEST_F(Road, JobMeetingAnEmptyRollBeforeItsFirstByteGoesBackAndPrintsLater) {
  Hold("renew-lease", true);
  const uint64_t job = Queue(Sample("receipt-latin.json"));
  ASSERT_TRUE(Eventually([&] { return Waiting("renew-lease", job); }, StepWait())) << Job(job).dump();
  RestartPrinterWithStatus("paper-end");
  ASSERT_FALSE(HasFatalFailure());
  Hold("renew-lease", false);
  ASSERT_TRUE(Eventually([&] { return Job(job)["reports"].size() >= 1; }, StepWait())) << Job(job).dump();
  const json::Value failed = Job(job);
  EXPECT_EQ(failed["reports"][0]["action"], "fail");
  EXPECT_EQ(failed["reports"][0]["retry"], true);
  EXPECT_EQ(failed["reports"][0]["message"], "printer is out of paper");
  EXPECT_EQ(ReadFile(printer_.log()).find("job not printed"), std::string::npos) << ReadFile(printer_.log());

  printer_.Stop(10s);
  StartPrinter("normal", printerPort_);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Eventually([&] { return Status(job) == "printed"; }, StepWait())) << Job(job).dump();
  const json::Value done = Job(job);
  EXPECT_EQ(done["claims"], 2);
  EXPECT_EQ(done["completions"], 1);
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == 1; }, 30s));
  EXPECT_EQ(CountPages(printerDir_), 1);
}

// The data directory on a small file system that fills up: the operator is told, the job is
// handed back unprinted while nothing can be recorded, the log keeps whole lines only, and
// once there is room again the job prints once and the message goes.
TEST_F(Road, AFullDiskIsToldAndTheJobPrintsOnceWhenThereIsRoomAgain) {
  service_.Stop(30s);
  smallDisk_ = dir_.path() / "small";
  fs::create_directories(smallDisk_);
  ASSERT_EQ(::mount("tmpfs", smallDisk_.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
  fs::copy(programData_, smallDisk_, fs::copy_options::recursive);
  programData_ = smallDisk_;
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  const fs::path filler = smallDisk_ / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, '\0');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
  }
  const uint64_t job = Queue(Sample("receipt-latin.json"));
  auto lastError = [&] { return Ctl({"snapshot"}).json["snapshot"].value("last_error", ""); };
  ASSERT_TRUE(Eventually([&] { return lastError() == kDiskFull; }, 90s)) << Ctl({"snapshot"}).out;
  // Claimed again after a pause, and handed back each time: nothing of it could be recorded.
  EXPECT_TRUE(Eventually([&] { return Job(job).value("claims", 0) >= 2; }, 90s)) << Job(job).dump();
  const json::Value handedBack = Job(job);
  for (const auto& report : handedBack["reports"]) {
    EXPECT_EQ(report["action"], "fail") << report.dump();
    EXPECT_EQ(report["retry"], true) << report.dump();
  }
  EXPECT_EQ(CountPages(printerDir_), 0);

  fs::remove(filler);
  ASSERT_TRUE(Eventually([&] { return Status(job) == "printed"; }, 90s)) << Job(job).dump();
  EXPECT_EQ(Job(job)["completions"], 1);
  EXPECT_TRUE(Eventually([&] { return lastError().empty(); }, 30s)) << Ctl({"snapshot"}).out;
  EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) == 1; }, 30s));
  for (const fs::path& log : ServiceLogs()) {
    std::ifstream in(log, std::ios::binary);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      ++lines;
      EXPECT_FALSE(json::Value::parse(line, nullptr, false).is_discarded()) << log << " line " << lines << ": " << line;
    }
  }
}

}  // namespace
}  // namespace calverin::e2e
