// The road the end-to-end suites set up, whichever service program they run (the Linux one
// in road_test.cpp, the Windows one under Wine in wine_fixture.h): the cloud simulator
// with its CA, the virtual printer registered with it, the service started the suite's way
// and paired through its control client, and the simulator's admin calls the tests share.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "road_support.h"
#include "support/temp_dir.h"

namespace calverin::e2e {

inline constexpr std::string_view kRestartedWhilePrinting =
    "Print Agent restarted after physical printing began; result is uncertain";

inline std::string Sample(std::string_view name) { return ReadFile(fs::path(CALVERIN_E2E_SAMPLES) / name); }

// A receipt far larger than the small socket buffers of the test's namespace, so writing it
// to a printer that never reads blocks.
inline std::string LongReceipt() {
  json::Value blocks = json::Value::array();
  blocks.push_back({{"type", "text"}, {"text", "Banquet order"}, {"align", "center"}, {"size", "large"}});
  for (int i = 1; i <= 150; ++i) {
    blocks.push_back({{"type", "key_value"}, {"left", fmt::format("Guest {} menu", i)}, {"right", "38.00"}});
  }
  json::Value doc = {{"schema_version", 1}, {"kind", "receipt"}, {"paper_width_mm", 80}, {"locale", "en"},
                     {"blocks", blocks}};
  return json::Encode(json::Value{{"document", doc}});
}

class RoadFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kPrinterID = 7;
  static constexpr const char* kPrinterName = "Front counter";

  // How the suite starts its service (waiting until its control channel answers) and runs
  // its control client.
  virtual void StartService() = 0;
  virtual CtlResult Ctl(const std::vector<std::string>& args) = 0;

  // The simulator (its CA written into caDir), the printer registered with it, the service
  // started and paired.
  void StartRoad(const fs::path& caDir) {
    StartCloud(caDir);
    if (HasFatalFailure()) return;
    StartService();
    if (HasFatalFailure()) return;
    const json::Value code = admin_->Post("/admin/pairing-codes", R"({"agent_name":"Front counter PC"})");
    ASSERT_FALSE(code.is_null()) << admin_->lastError;
    const CtlResult paired = Ctl({"pair", code["pairing_code"].get<std::string>()});
    ASSERT_EQ(paired.exitStatus, 0) << paired.out << ReadFile(service_.log());
    ASSERT_EQ(paired.json["snapshot"]["paired"], true) << paired.out;
  }

  // The simulator (its CA written into caDir) and the printer registered with it.
  void StartCloud(const fs::path& caDir) {
    printerDir_ = dir_.path() / "printer";
    caFile_ = caDir / "ca.pem";
    fs::remove(caFile_);
    sim_ = Child({CALVERIN_E2E_SIM, "--listen", fmt::format("127.0.0.1:{}", CALVERIN_E2E_SIM_PORT), "--ca-out",
                  caFile_.string()},
                 dir_.path() / "sim.log");
    ASSERT_TRUE(Eventually([&] { return fs::exists(caFile_); }, 30s)) << ReadFile(sim_.log());
    admin_.emplace("127.0.0.1", CALVERIN_E2E_SIM_PORT, caFile_);

    StartPrinter("normal", 0);
    if (HasFatalFailure()) return;
    RegisterPrinter(kPrinterID, kPrinterName, printerPort_);
  }

  // A network printer on this machine's port, in the configuration the cloud hands out.
  void RegisterPrinter(uint64_t id, const std::string& name, int port) {
    ASSERT_FALSE(admin_->Post("/admin/printers", json::Encode({{"id", id},
                                                               {"name", name},
                                                               {"connection_type", "tcp"},
                                                               {"paper_width_mm", 80},
                                                               {"host", "127.0.0.1"},
                                                               {"port", port}}))
                     .is_null())
        << admin_->lastError;
  }

  // The logs of the programs this fixture started, for a failed test's output.
  void PrintProgramLogs() {
    for (const auto* child : {&sim_, &printer_, &service_}) {
      if (!child->log().empty()) PrintLogTail(child->log());
    }
  }

  void StartPrinter(const std::string& mode, int port) {
    const fs::path log = dir_.path() / fmt::format("printer-{}.log", ++printerStarts_);
    printer_ = Child({CALVERIN_E2E_PRINTER, "--listen", fmt::format("127.0.0.1:{}", port), "--out",
                      printerDir_.string(), "--mode", mode},
                     log);
    std::optional<int> bound;
    ASSERT_TRUE(Eventually([&] { return (bound = ListeningPort(log)).has_value(); }, 30s)) << ReadFile(log);
    printerPort_ = *bound;
  }

  uint64_t Queue(const std::string& document) {
    const json::Value queued = admin_->Post(fmt::format("/admin/printers/{}/jobs", kPrinterID), document);
    EXPECT_FALSE(queued.is_null()) << admin_->lastError;
    return queued.is_null() ? 0 : queued["items"][0]["id"].get<uint64_t>();
  }

  json::Value Job(uint64_t id) {
    const json::Value job = admin_->Get(fmt::format("/admin/jobs/{}", id));
    return job.is_null() ? json::Value::object() : job;
  }

  std::string Status(uint64_t id) {
    const json::Value job = Job(id);
    return job.contains("job") ? job["job"]["status"].get<std::string>() : std::string();
  }

  // How long a step of a job may take: the service under Wine is the slower one.
  virtual std::chrono::seconds StepWait() const { return 90s; }

  // Queues a small job and waits until it is printed: the service has claimed and printed
  // everything it was going to by then.
  void PrintSentinel() {
    const uint64_t sentinel = Queue(Sample("receipt-qr.json"));
    EXPECT_TRUE(Eventually([&] { return Status(sentinel) == "printed"; }, StepWait())) << Job(sentinel).dump();
  }

  // The service killed (no chance to write anything) while a job is on its way to a jammed
  // printer, then started again: the job is reported uncertain once and never printed again,
  // and the operator sees it.
  void KillWhilePrintingThenRestart() {
    // A jammed printer: it takes the connection and never reads, so the write hangs.
    printer_.Stop(10s);
    StartPrinter("stall", printerPort_);
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t job = Queue(LongReceipt());
    ASSERT_TRUE(Eventually([&] { return Status(job) == "printing" && SendQueuedTo(printerPort_); }, StepWait()))
        << Job(job).dump();
    service_.Kill();

    printer_.Stop(10s);
    StartPrinter("normal", printerPort_);
    StartService();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(Eventually([&] { return Status(job) == "uncertain"; }, StepWait())) << Job(job).dump();
    PrintSentinel();
    const json::Value state = Job(job);
    ASSERT_EQ(state["reports"].size(), 1u) << state.dump();
    EXPECT_EQ(state["reports"][0]["action"], "fail");
    EXPECT_EQ(state["reports"][0]["retry"], false);
    EXPECT_EQ(state["reports"][0]["message"], kRestartedWhilePrinting);
    EXPECT_EQ(state["claims"], 1);
    EXPECT_EQ(state["completions"], 0);
    // The printer writes a page when its connection closes, which can follow the report.
    EXPECT_TRUE(Eventually([&] { return CountPages(printerDir_) >= 1; }, 30s));
    EXPECT_EQ(CountPages(printerDir_), 1);  // the sentinel only
    EXPECT_TRUE(Eventually([&] { return Ctl({"snapshot"}).json["snapshot"]["uncertain_jobs"] == 1; }, 30s))
        << Ctl({"snapshot"}).out;
  }

  calverin::testing::TempDir dir_;
  fs::path printerDir_;
  fs::path caFile_;
  Child sim_;
  Child printer_;
  Child service_;
  std::optional<SimAdmin> admin_;
  int printerPort_ = 0;
  int printerStarts_ = 0;
  int serviceStarts_ = 0;
};

}  // namespace calverin::e2e
