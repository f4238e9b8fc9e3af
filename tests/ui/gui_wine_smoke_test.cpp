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

// Where no XEmbed tray host runs, Wine shows its own "Wine System Tray" window: the icon is
// there, tells of the service's stop in a balloon, and a right click on it opens the menu
// with the state's status entry.
TEST_F(GuiWineSmoke, TheTrayIconOpensItsMenuInWinesOwnTrayWindow) {
  gui_ = StartProgram("gui.log");
  ASSERT_FALSE(AwaitLine(gui_.log(), "shown pairing ").empty());
  ASSERT_TRUE(Eventually([&] { return display_.TryOutput({"/usr/bin/xdotool", "search", "--name", "^Wine System Tray$"}).has_value(); }, 30s));

  // The service stops: a balloon from the tray icon says so, and the menu's status entry.
  const size_t running = Lines(gui_.log()).size();
  service_.Kill();
  EXPECT_EQ(AwaitLine(gui_.log(), "dialog notify ", running),
            "dialog notify Printing service stopped: The Windows printing service is not responding.");

  // Out of the tray window's way.
  display_.Xdotool({"search", "--onlyvisible", "--name", TestDisplay::kWindowTitle, "windowmove", "%1", "400", "300"});
  display_.Xdotool({"search", "--name", "^Wine System Tray$", "windowraise", "%1", "mousemove", "--window", "%1", "10",
                    "10", "click", "3"});
  EXPECT_EQ(AwaitLine(gui_.log(), "dialog tray ", running), "dialog tray The Windows printing service is not responding.");
  display_.Xdotool({"key", "Escape"});
}

// With an XEmbed tray host on the display, Wine 8 docks the icon into it, but draws nothing
// there and passes it no clicks: a blank slot without a menu. A plain Win32 program's stock
// icon fares the same, so this is Wine's embedding, not the program; the test above shows the
// same icon, tooltip and menu working in Wine's own tray window. This test says so by
// skipping until a Wine passes the click on.
TEST_F(GuiWineSmoke, InAnXEmbedTrayHostTheIconOpensItsMenu) {
  if (!fs::exists("/usr/bin/trayer")) GTEST_SKIP() << "trayer is not installed (scripts/setup installs it)";
  Child host({"/usr/bin/trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28"},
             dir_.path() / "trayer.log", env_);
  ASSERT_TRUE(Eventually([&] { return display_.TryOutput({"/usr/bin/xdotool", "search", "--classname", "^panel$"}).has_value(); }, 30s));
  gui_ = StartProgram("gui.log");
  ASSERT_FALSE(AwaitLine(gui_.log(), "shown pairing ").empty());
  // The docked icon: the host's last slot, at the right.
  std::string id = display_.Output({"/usr/bin/xdotool", "search", "--classname", "^panel$"});
  id = id.substr(0, id.find('\n'));
  bool opened = false;
  for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
    display_.Xdotool({"mousemove", "--window", id, "10", "14", "click", "3"});
    opened = Eventually([&] { return FindLine(gui_.log(), "dialog tray ").has_value(); }, 2s);
  }
  host.Stop(10s);
  if (!opened) {
    GTEST_SKIP() << "Wine's XEmbed tray icon in this host draws nothing and gets no clicks (a plain Win32 icon "
                    "too); the program's icon and menu work in Wine's own tray window";
  }
}

}  // namespace
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calverin::e2e::wineSetupProblem = calverin::e2e::SetUpWine(argc, argv, /*needsProbe=*/true);
  return RUN_ALL_TESTS();
}
