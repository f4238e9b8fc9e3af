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
#include <set>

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
    display_.Start(dir_.path(), env_, "3840x2160");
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

// The accessibility tree as a screen reader reads it (AT-SPI on a session bus of the test's
// own): the sidebar's buttons and Pair are push buttons with their names, the entry has its
// name, no panel takes the focus, and every stop of the Tab key is a named control on the
// screen.
TEST_F(GuiSmoke, TheAccessibilityTreeNamesTheButtonsAndTabStopsOnlyAtVisibleControls) {
  if (!fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/libexec/at-spi-bus-launcher") ||
      Child({"/usr/bin/python3", "-c", "import pyatspi"}, dir_.path() / "pyatspi.log").Wait(30s) != 0) {
    GTEST_SKIP() << "dbus, at-spi2-core or python3-pyatspi is not installed (scripts/setup installs them)";
  }
  Child bus({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, dir_.path() / "bus.log", env_);
  ASSERT_TRUE(Eventually([&] { return ReadFile(bus.log()).find('\n') != std::string::npos; }, 30s)) << ReadFile(bus.log());
  auto env = env_;
  env["DBUS_SESSION_BUS_ADDRESS"] = ReadFile(bus.log()).substr(0, ReadFile(bus.log()).find('\n'));
  env["NO_AT_BRIDGE"] = "0";
  gui_ = Child({CALVERIN_GUI_PROBE}, dir_.path() / "gui.log", env);
  ASSERT_FALSE(AwaitLine(gui_.log(), "shown pairing ").empty());
  display_.Xdotool({"search", "--sync", "--onlyvisible", "--name", TestDisplay::kWindowTitle, "windowactivate", "--sync"});

  Child tree({"/usr/bin/python3", CALVERIN_ATSPI_TREE, "calverin-print-agent-probe", "8"}, dir_.path() / "tree.log", env);
  ASSERT_EQ(tree.Wait(120s), 0) << ReadFile(tree.log());
  std::set<std::string> buttons, entries;
  std::vector<std::string> stops;
  for (const std::string& line : Lines(tree.log())) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    if (f.size() == 5 && f[0] == "node") {
      if (f[1] == "push button") buttons.insert(f[2]);
      if (f[1] == "text") entries.insert(f[2]);
      if (f[3] == "1") {
        EXPECT_TRUE(f[1] != "panel" && f[1] != "filler") << "a " << f[1] << " takes the focus: " << line;
      }
    } else if (f.size() >= 2 && f[0] == "tab") {
      stops.push_back(line);
      ASSERT_EQ(f.size(), 4u) << "a Tab press left no focus: " << line;
      EXPECT_FALSE(f[2].empty()) << "an unnamed Tab stop: " << line;
      EXPECT_EQ(f[3], "1") << "a Tab stop off the screen: " << line;
    }
  }
  for (const char* name : {"Overview", "Printers", "Tasks", "Settings", "Pair"}) {
    EXPECT_TRUE(buttons.contains(name)) << name << " is no named push button";
  }
  EXPECT_TRUE(entries.contains("Pairing code"));
  EXPECT_EQ(stops.size(), 8u) << ReadFile(tree.log());
  gui_.Stop(10s);
  bus.Stop(10s);
}

// The layout follows the window from its minimum size to a maximised 4K screen: the
// header's version and the page's buttons stay at the right edge (read back from the
// window's own report and from the picture by OCR), and nothing is cut off.
TEST_F(GuiSmoke, TheLayoutFollowsTheWindowFromItsMinimumToA4KScreen) {
  const CtlResult paired = Ctl({"pair", admin_->Post("/admin/pairing-codes", "{}")["pairing_code"].get<std::string>()});
  ASSERT_EQ(paired.exitStatus, 0) << paired.out;
  gui_ = Child({CALVERIN_GUI_PROBE}, dir_.path() / "gui.log", env_);
  const std::string overview = AwaitLine(gui_.log(), "shown overview ");
  ASSERT_FALSE(overview.empty());
  display_.Click(*Centre(overview, "nav.printers"));

  const bool ocr = fs::exists("/usr/bin/tesseract") && fs::exists("/usr/bin/import");
  size_t after = Lines(gui_.log()).size() - 1;
  // The size asked for, and the client width it comes to: the minimum bounds the first.
  const struct {
    int width, height, least, most;
  } sizes[] = {{1060, 700, 1000, 1100}, {200, 200, 600, 700}, {3840, 2100, 3000, 3840}};
  for (const auto& [width, height, least, most] : sizes) {
    SCOPED_TRACE(fmt::format("{} x {}", width, height));
    if (width != 1060) display_.Resize(width, height);
    // The first report of the printers page at the new width.
    std::string shown;
    ASSERT_TRUE(Eventually([&] {
      const auto lines = Lines(gui_.log());
      for (size_t i = after; i < lines.size(); ++i) {
        const auto window = Place(lines[i], "window");
        if (lines[i].starts_with("shown printers ") && window && window->w >= least && window->w <= most) {
          shown = lines[i];
          after = i + 1;
          return true;
        }
      }
      return false;
    }, 60s)) << ReadFile(gui_.log());
    const Rect window = *Place(shown, "window");
    const Rect version = *Place(shown, "header.version");
    const Rect detect = *Place(shown, "printers.detect");
    const Rect test = *Place(shown, fmt::format("printer.{}.test", kPrinterID));
    // The padding and, at most, a scroll bar from the right edge.
    for (const auto& [name, r] : {std::pair{"version", version}, {"detect", detect}, {"test print", test}}) {
      EXPECT_GE(window.w - r.right(), 8) << name << ": " << shown;
      EXPECT_LE(window.w - r.right(), 48) << name << ": " << shown;
    }
    if (!ocr) continue;
    const fs::path picture = dir_.path() / fmt::format("window-{}.png", width);
    // The top right (the header and the page's title row), three times the size and read as
    // sparse text: OCR finds the header's small grey version standing alone at the right.
    const Rect part{std::max(0, window.w - 900), 0, std::min(window.w, 900), 200};
    display_.Picture(picture, 3, part);
    const std::string words =
        // One thread: tesseract's OpenMP threads crawl on a machine whose cores are all busy.
        display_.Output({"/usr/bin/env", "OMP_THREAD_LIMIT=1", "/usr/bin/tesseract", picture.string(), "stdout",
                         "--psm", "11", "tsv"});
    // tesseract's TSV: level page block par line word left top width height conf text
    std::map<std::string, int> rightOf;
    std::istringstream lines(words);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f;
      std::istringstream fields(line);
      for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
      if (f.size() < 12 || f[0] != "5") continue;
      const int left = part.x + std::atoi(f[6].c_str()) / 3;
      const int right = part.x + (std::atoi(f[6].c_str()) + std::atoi(f[8].c_str())) / 3;
      // "v0.1.0.5", or the start of it that OCR made out.
      if (f[11].starts_with("v0") || f[11].find("0.1.0") != std::string::npos) rightOf["version"] = left;
      if (f[11] == "Detect") rightOf["detect"] = right;
    }
    // Where the picture shows them is where the window reported them.
    ASSERT_TRUE(rightOf.contains("version")) << words;
    EXPECT_NEAR(rightOf["version"], version.x, 8) << words;
    ASSERT_TRUE(rightOf.contains("detect")) << words;
    EXPECT_GT(rightOf["detect"], detect.x) << words;
    EXPECT_LE(rightOf["detect"], detect.right()) << words;
  }
}

// Pairing again after an unpairing keeps the USB mapping in use: the mapping dialog opens
// on it, and confirming it as it opened (Enter) leaves it as it was.
TEST_F(GuiSmoke, PairingAgainKeepsAUsbMapping) {
  Child lpstat({"/usr/bin/lpstat", "-r"}, dir_.path() / "lpstat.log");
  if (lpstat.Wait(30s) != 0 || ReadFile(lpstat.log()).find("scheduler is running") == std::string::npos) {
    GTEST_SKIP() << "no CUPS scheduler runs (scripts/cups-test-queue starts one): the dialog lists its queues";
  }
  ASSERT_FALSE(admin_->Post("/admin/printers", R"({"id":8,"name":"Kitchen","connection_type":"usb","paper_width_mm":80})")
                   .is_null())
      << admin_->lastError;
  const CtlResult paired = Ctl({"pair", admin_->Post("/admin/pairing-codes", "{}")["pairing_code"].get<std::string>()});
  ASSERT_EQ(paired.exitStatus, 0) << paired.out;
  ASSERT_EQ(Ctl({"save-mappings", "8=Kitchen-USB"}).exitStatus, 0);
  const json::Value mapped = Ctl({"snapshot"}).json["snapshot"]["usb_mappings"];
  ASSERT_EQ(mapped.size(), 1u) << json::Encode(mapped);
  ASSERT_EQ(Ctl({"unpair"}).exitStatus, 0);

  gui_ = Child({CALVERIN_GUI_PROBE}, dir_.path() / "gui.log", env_);
  const std::string pairing = AwaitLine(gui_.log(), "shown pairing ");
  ASSERT_FALSE(pairing.empty());
  const json::Value code = admin_->Post("/admin/pairing-codes", "{}");
  const size_t before = Lines(gui_.log()).size();
  display_.TypeAt(*Centre(pairing, "pair.code"), code["pairing_code"].get<std::string>());
  display_.Click(*Centre(pairing, "pair.button"));
  EXPECT_EQ(AwaitLine(gui_.log(), "dialog ", before), "dialog mapping Save USB mappings");
  display_.Xdotool({"key", "Return"});
  ASSERT_FALSE(AwaitLine(gui_.log(), "shown printers ", before).empty());
  // Whatever the dialog did has reached the service by the time a detection answers.
  ASSERT_EQ(Ctl({"detect"}).exitStatus, 0);
  EXPECT_EQ(Ctl({"snapshot"}).json["snapshot"]["usb_mappings"], mapped);
  EXPECT_EQ(FindLine(gui_.log(), "dialog error", before), std::nullopt);

  // The service stops: the desktop is told once.
  const size_t running = Lines(gui_.log()).size();
  service_.Stop(30s);
  EXPECT_EQ(AwaitLine(gui_.log(), "dialog notify ", running),
            "dialog notify Printing service stopped: The Windows printing service is not responding.");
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
