// The Windows service on the job's whole road, under Wine (wine_fixture.h): pairing over the
// pipe, the sample receipts and the test page printed and compared with the Linux renders of
// the same documents, and a kill while printing.
//
//   test_wine_road [gtest options] --service SERVICE.exe --ctl CTL.exe --ca-dir DIR
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "escpos_decoder.h"
#include "wine_fixture.h"

namespace calverin::e2e {
namespace {

// How two printed pages differ, or nothing when every dot is the same.
std::optional<std::string> PageDifference(const std::string& windowsBytes, const std::string& linuxBytes) {
  if (windowsBytes == linuxBytes) return std::nullopt;
  const escpos::DecodedJob a = escpos::Decode(windowsBytes);
  const escpos::DecodedJob b = escpos::Decode(linuxBytes);
  if (a.page.width != b.page.width || a.page.height != b.page.height) {
    return fmt::format("page size {}x{} under Wine, {}x{} on Linux", a.page.width, a.page.height, b.page.width,
                       b.page.height);
  }
  size_t dots = 0;
  for (int y = 0; y < a.page.height; ++y) {
    for (int x = 0; x < a.page.width; ++x) dots += a.page.dot(x, y) != b.page.dot(x, y);
  }
  if (dots == 0) return std::nullopt;  // the same page in other commands
  return fmt::format("{} of {} dots differ", dots, size_t(a.page.width) * size_t(a.page.height));
}

class WineRoad : public WineFixture {
 protected:
  void SetUp() override {
    if (wineSetupProblem) GTEST_SKIP() << *wineSetupProblem;
    StartWine();
    if (HasFatalFailure()) return;
    StartRoad(windowsPrograms.caDir);
  }

  void TearDown() override {
    if (HasFailure()) PrintWineLogs();
    StopWine();
  }

  // The bytes the Linux preview tool renders for a document (or the test page).
  std::string LinuxRender(const std::vector<std::string>& what) {
    const fs::path out = dir_.path() / fmt::format("linux-{}.bin", ++renders_);
    std::vector<std::string> argv{CALVERIN_E2E_RENDER, "--paper-mm", "80", "--escpos", out.string()};
    argv.insert(argv.end(), what.begin(), what.end());
    Child render(argv, dir_.path() / "render.log");
    EXPECT_EQ(render.Wait(120s), 0) << ReadFile(render.log());
    return ReadFile(out);
  }

  std::chrono::seconds StepWait() const override { return 120s; }

  int renders_ = 0;
};

TEST_F(WineRoad, PrintsTheSamplesAndTheTestPageAsLinuxRendersThem) {
  // One job at a time, so the printer's job numbers follow the list.
  const std::vector<std::string> samples{"receipt-latin.json", "receipt-chinese.json", "receipt-qr.json"};
  for (const std::string& sample : samples) {
    const uint64_t job = Queue(Sample(sample));
    ASSERT_TRUE(Eventually([&] { return Status(job) == "printed"; }, 120s)) << sample << ": " << Job(job).dump();
    const json::Value state = Job(job);
    EXPECT_EQ(state["claims"], 1) << state.dump();
    EXPECT_EQ(state["completions"], 1) << state.dump();
  }
  const CtlResult test = Ctl({"test-print", std::to_string(kPrinterID)});
  EXPECT_EQ(test.exitStatus, 0) << test.out;
  ASSERT_TRUE(Eventually([&] { return CountPages(printerDir_) == 4; }, 60s)) << CountPages(printerDir_);

  std::vector<std::pair<std::string, std::vector<std::string>>> documents;
  for (const std::string& sample : samples) {
    documents.push_back({sample, {(fs::path(CALVERIN_E2E_SAMPLES) / sample).string()}});
  }
  documents.push_back({"test page", {"--test-page", kPrinterName}});
  for (size_t i = 0; i < documents.size(); ++i) {
    const std::string printed = ReadFile(printerDir_ / fmt::format("job-{:04d}.bin", i + 1));
    ASSERT_FALSE(printed.empty()) << documents[i].first;
    EXPECT_EQ(PageDifference(printed, LinuxRender(documents[i].second)), std::nullopt) << documents[i].first;
  }

  // The operator's view through the pipe: the printer is online, the jobs are the cloud's.
  EXPECT_TRUE(Eventually([&] {
    const json::Value snapshot = Ctl({"snapshot"}).json["snapshot"];
    return snapshot["printers"].size() == 1 && snapshot["printers"][0]["status"] == "online" &&
           snapshot["recent_jobs"].size() == 3 && snapshot["pending_jobs"] == 0;
  }, 60s)) << Ctl({"snapshot"}).out;
}

// SIGKILL: the Windows process dies as a crashed or powered-off one would.
TEST_F(WineRoad, KilledWhilePrintingTheJobIsUncertainAndNeverRepeated) { KillWhilePrintingThenRestart(); }

}  // namespace

}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calverin::e2e::wineSetupProblem = calverin::e2e::SetUpWine(argc, argv);
  return RUN_ALL_TESTS();
}
