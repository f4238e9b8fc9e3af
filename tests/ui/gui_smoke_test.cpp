// The desktop program in a real window against the real service: it starts on the pairing
// page, pairs through that page with real keyboard and mouse input, and then shows the
// printers page with the cloud's printer. The display has a window manager but no tray
// host, so closing the window must end the program: nothing else could bring it back.
//
// The program runs under an Xvfb display of its own with a probe that reports what the
// window shows and where its controls are (gui_probe_main.cpp); xdotool types and clicks.
// Like the end-to-end tests, everything runs inside private namespaces, so the service's
// default control socket, the simulator's fixed port and the machine key are this test's
// alone, and the program talks to the service on its default channel as it would in use.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "gui_driver.h"
#include "road_fixture.h"

namespace calverin::e2e {
namespace {

std::optional<std::string> isolationProblem;

class GuiSmoke : public RoadFixture {
 protected:
  void SetUp() override {
    if (isolationProblem) GTEST_SKIP() << *isolationProblem;
    if (auto missing = TestDisplay::MissingTool()) GTEST_SKIP() << *missing;
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home / "config");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    StartCloud(CALVERIN_E2E_CA_DIR);
    if (HasFatalFailure()) return;

    env_ = {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"ProgramData", (dir_.path() / "programdata").string()},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"NO_AT_BRIDGE", "1"}};
    display_.Start(dir_.path(), env_);
    if (HasFatalFailure()) return;
    StartService();
  }

  void StartService() override {
    service_ = Child({CALVERIN_E2E_SERVICE}, dir_.path() / "service.log", env_);
    ASSERT_TRUE(Eventually([&] { return Ctl({"snapshot"}).exitStatus == 0; }, 90s)) << ReadFile(service_.log());
  }

  CtlResult Ctl(const std::vector<std::string>& args) override { return RunCtl(CALVERIN_E2E_CTL, args, dir_.path()); }

  void TearDown() override {
    if (HasFailure()) {
      PrintProgramLogs();
      for (const fs::path& log : {gui_.log(), display_.xvfb().log()}) {
        if (!log.empty()) PrintLogTail(log);
      }
    }
    gui_.Stop(10s);
    service_.Stop(30s);
    printer_.Stop(10s);
    sim_.Stop(15s);
    display_.Stop();
  }

  TestDisplay display_;
  std::map<std::string, std::string> env_;
  Child gui_;
};

TEST_F(GuiSmoke, PairsThroughThePairingPageShowsThePrintersAndWithoutATrayEndsOnClose) {
  gui_ = Child({CALVERIN_GUI_PROBE}, dir_.path() / "gui.log", env_);
  // Before and after the service's first answer the unpaired program shows the pairing page.
  PairThroughThePairingPage(display_, gui_.log(), *admin_, kPrinterID);
  ASSERT_FALSE(HasFatalFailure());

  const json::Value agents = admin_->Get("/admin/agents");
  ASSERT_FALSE(agents.is_null()) << admin_->lastError;
  EXPECT_NE(json::Encode(agents).find("Counter PC"), std::string::npos) << json::Encode(agents);

  // The information dialog goes, then the window manager's close (Alt+F4) ends the program.
  display_.Xdotool({"key", "Return"});
  display_.Xdotool({"search", "--sync", "--onlyvisible", "--name", TestDisplay::kWindowTitle, "windowactivate",
                    "--sync"});
  display_.Xdotool({"key", "alt+F4"});
  EXPECT_EQ(gui_.Wait(20s), 0) << "the program still runs after its window was closed";
}

}  // namespace
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Under ThreadSanitizer every program started here ignores what the toolkit's system
  // libraries do (the file says why); other builds do not read the variable.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  const std::string options = fmt::format("{}{}suppressions={}", tsan != nullptr ? tsan : "",
                                          tsan != nullptr && *tsan != '\0' ? " " : "", CALVERIN_TSAN_SUPPRESSIONS);
  setenv("TSAN_OPTIONS", options.c_str(), 1);
  calverin::e2e::isolationProblem = calverin::e2e::IsolateProcess(CALVERIN_E2E_CA_DIR);
  return RUN_ALL_TESTS();
}
