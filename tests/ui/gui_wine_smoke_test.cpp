// The Windows desktop program under Wine against the Windows service: the probe build and the
// service run in the test's own Wine prefix and meet on the service's default named pipe;
// the cloud simulator and the virtual printer are the Linux ones (wine_fixture.h). On an
// Xvfb display of its own with a window manager, the program starts on the pairing page,
// pairs through that page with real keyboard and mouse input, and shows the printers page
// with the cloud's printer; unpaired from the terminal, it pairs again in the same process.
//
// Windows always has a notification area, so closing the window only hides it there; a
// second start of the program then brings the window back (over DDE) and ends.
//
// Run by the windows preset's ctest (tests/ui/CMakeLists.txt), which names the Windows
// programs:
//
//   test_gui_wine_smoke --service SERVICE.exe --ctl CTL.exe --probe PROBE.exe --ca-dir DIR
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "gui_driver.h"
#include "wine_fixture.h"

namespace calverin::e2e {
namespace {

class GuiWineSmoke : public WineFixture {
 protected:
  void SetUp() override {
    if (wineSetupProblem) GTEST_SKIP() << *wineSetupProblem;
    if (auto missing = TestDisplay::MissingTool()) GTEST_SKIP() << *missing;
    display_.Start(dir_.path(), env_);
    if (HasFatalFailure()) return;
    // Every Wine program of the test, wineboot's window included, is on the test's display.
    ::setenv("DISPLAY", env_["DISPLAY"].c_str(), 1);
    StartWine();
    if (HasFatalFailure()) return;
    StartCloud(windowsPrograms.caDir);
    if (HasFatalFailure()) return;
    StartService();
  }

  void TearDown() override {
    if (HasFailure()) {
      PrintWineLogs();
      for (const auto* child : {&gui_, &second_}) {
        if (!child->log().empty()) PrintLogTail(child->log());
      }
    }
    gui_.Kill();
    second_.Kill();
    StopWine();
    display_.Stop();
  }

  Child StartProgram(const std::string& log) {
    return Child({kWine, windowsPrograms.probe.string()}, dir_.path() / log);
  }
  TestDisplay display_;
  std::map<std::string, std::string> env_;
  Child gui_, second_;
};

TEST_F(GuiWineSmoke, PairsThroughThePairingPageShowsThePrintersAndASecondStartShowsTheWindow) {
  gui_ = StartProgram("gui.log");

  // What a screen reader hears of the sidebar's buttons and Pair (Microsoft Active
  // Accessibility, through Wine's oleacc): push buttons (ROLE_SYSTEM_PUSHBUTTON, 43) with their
  // names.
  ASSERT_FALSE(AwaitLine(gui_.log(), "shown pairing ").empty());
  for (const auto& [control, name] : {std::pair{"nav.overview", "Overview"}, {"nav.settings", "Settings"},
                                      {"pair.button", "Pair"}}) {
    EXPECT_EQ(AwaitLine(gui_.log(), fmt::format("accessible {} ", control)),
              fmt::format("accessible {} 43 {}", control, name));
  }

  PairThroughThePairingPage(display_, gui_.log(), *admin_, kPrinterID);
  ASSERT_FALSE(HasFatalFailure());
  const CtlResult snapshot = Ctl({"snapshot"});
  EXPECT_EQ(snapshot.json["snapshot"]["paired"], true) << snapshot.out;

  // Unpaired from the terminal, the same program pairs again through its page.
  display_.Xdotool({"key", "Return"});
  const size_t beforeUnpair = Lines(gui_.log()).size();
  ASSERT_EQ(Ctl({"unpair"}).exitStatus, 0);
  ASSERT_FALSE(AwaitLine(gui_.log(), "shown pairing ", beforeUnpair).empty());
  PairThroughThePairingPage(display_, gui_.log(), *admin_, kPrinterID, beforeUnpair);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Ctl({"snapshot"}).json["snapshot"]["paired"], true);

  // Closing hides the window into the notification area; the program keeps running.
  display_.Xdotool({"key", "Return"});
  display_.Xdotool({"search", "--sync", "--onlyvisible", "--name", TestDisplay::kWindowTitle, "windowactivate",
                    "--sync"});
  display_.Xdotool({"key", "alt+F4"});
  ASSERT_TRUE(Eventually([&] { return !display_.WindowVisible(); }, 20s)) << "the window stayed on the screen";
  EXPECT_EQ(gui_.Wait(2s), std::nullopt) << "the program ended when its window was closed";

  // A second start asks the running program to show its window, and ends.
  second_ = StartProgram("second.log");
  EXPECT_EQ(second_.Wait(60s), 0) << ReadFile(second_.log());
  EXPECT_TRUE(Eventually([&] { return display_.WindowVisible(); }, 20s)) << "the window did not come back";
  EXPECT_EQ(gui_.Wait(1s), std::nullopt);
}

}  // namespace
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calverin::e2e::wineSetupProblem = calverin::e2e::SetUpWine(argc, argv, /*needsProbe=*/true);
  return RUN_ALL_TESTS();
}
