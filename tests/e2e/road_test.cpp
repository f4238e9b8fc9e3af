// The job's whole road on this machine with the real programs: the local cloud simulator,
// the service built to talk to it, the virtual printer and the control client. A job goes
// from the simulated cloud to a printed page and back as "printed"; then the service is
// killed at each step of a job (claimed, printing, printed but not acknowledged), started
// again on the same data folder, and the cloud must hear the report that step calls for,
// with nothing ever printed twice.
//
// Program paths and the simulator's fixed port and CA directory come from CMake. Each test
// runs in a process of its own inside private namespaces (road_main.cpp), so the fixed port,
// the default control socket and the machine key never meet another run's.
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>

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
      for (const fs::path& log : ServiceLogs()) PrintLogTail(log);
    }
    // Every program goes on every way out; the Child objects would kill them anyway.
    service_.Stop(30s);
    printer_.Stop(10s);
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

  fs::path programData_;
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
