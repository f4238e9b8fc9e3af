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

#include <fmt/format.h>

#include "gui_driver.h"
#include "support/temp_dir.h"

namespace calverin::e2e {
namespace {

std::optional<std::string> isolationProblem;

constexpr uint64_t kPrinterID = 7;

class GuiSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isolationProblem) GTEST_SKIP() << *isolationProblem;
    if (auto missing = TestDisplay::MissingTool()) GTEST_SKIP() << *missing;
    const fs::path home = dir_.path() / "home";
    fs::create_directories(home / "config");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);

    caFile_ = fs::path(CALVERIN_E2E_CA_DIR) / "ca.pem";
    fs::remove(caFile_);
    sim_ = Child({CALVERIN_E2E_SIM, "--listen", fmt::format("127.0.0.1:{}", CALVERIN_E2E_SIM_PORT), "--ca-out",
                  caFile_.string()},
                 dir_.path() / "sim.log");
    ASSERT_TRUE(Eventually([&] { return fs::exists(caFile_); }, 30s)) << ReadFile(sim_.log());
    admin_.emplace("127.0.0.1", CALVERIN_E2E_SIM_PORT, caFile_);

    const fs::path printerLog = dir_.path() / "printer.log";
    printer_ = Child({CALVERIN_E2E_PRINTER, "--listen", "127.0.0.1:0", "--out", (dir_.path() / "pages").string()},
                     printerLog);
    std::optional<int> port;
    ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(printerLog)).has_value(); }, 30s)) << ReadFile(printerLog);
    ASSERT_FALSE(admin_->Post("/admin/printers", json::Encode({{"id", kPrinterID},
                                                               {"name", "Front counter"},
                                                               {"connection_type", "tcp"},
                                                               {"paper_width_mm", 80},
                                                               {"host", "127.0.0.1"},
                                                               {"port", *port}}))
                     .is_null())
        << admin_->lastError;

    env_ = {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"ProgramData", (dir_.path() / "programdata").string()},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"NO_AT_BRIDGE", "1"}};
    display_.Start(dir_.path(), env_);
    if (HasFatalFailure()) return;
    service_ = Child({CALVERIN_E2E_SERVICE}, dir_.path() / "service.log", env_);
    ASSERT_TRUE(Eventually([&] { return RunCtl(CALVERIN_E2E_CTL, {"snapshot"}, dir_.path()).exitStatus == 0; }, 90s))
        << ReadFile(service_.log());
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const fs::path& path : {gui_.log(), service_.log(), sim_.log(), display_.xvfb().log()}) {
        const std::string log = ReadFile(path);
        std::cerr << "---- " << path.filename().string() << " (last 4000 bytes)\n"
                  << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
      }
    }
    gui_.Stop(10s);
    service_.Stop(30s);
    printer_.Stop(10s);
    sim_.Stop(15s);
    display_.Stop();
  }

  void Xdotool(const std::vector<std::string>& args) { display_.Xdotool(args); }
  void Click(std::pair<int, int> at) { display_.Click(at); }
  void TypeAt(std::pair<int, int> at, const std::string& text) { display_.TypeAt(at, text); }
  std::string Await(const std::string& prefix, size_t after = 0) { return AwaitLine(gui_.log(), prefix, after); }

  calverin::testing::TempDir dir_;
  TestDisplay display_;
  fs::path caFile_;
  std::optional<SimAdmin> admin_;
  std::map<std::string, std::string> env_;
  Child sim_, printer_, service_, gui_;
};

TEST_F(GuiSmoke, PairsThroughThePairingPageShowsThePrintersAndWithoutATrayEndsOnClose) {
  gui_ = Child({CALVERIN_GUI_PROBE}, dir_.path() / "gui.log", env_);

  // Before and after the service's first answer the unpaired program shows the pairing page.
  const std::string pairing = Await("shown pairing ");
  ASSERT_FALSE(pairing.empty());
  const auto entry = Centre(pairing, "pair.code");
  const auto button = Centre(pairing, "pair.button");
  ASSERT_TRUE(entry && button) << pairing;

  const json::Value code = admin_->Post("/admin/pairing-codes", R"({"agent_name":"Counter PC"})");
  ASSERT_FALSE(code.is_null()) << admin_->lastError;
  const size_t before = Lines(gui_.log()).size();
  TypeAt(*entry, "  " + code["pairing_code"].get<std::string>() + "  ");
  Click(*button);

  // Paired: the printers page with the cloud's printer, and the mapping step, which has
  // nothing to map for a network printer.
  const std::string printers = Await("shown printers ", before);
  EXPECT_TRUE(Centre(printers, fmt::format("printer.{}.test", kPrinterID)).has_value()) << printers;
  EXPECT_EQ(Await("dialog ", before), "dialog info No Windows USB print queues require mapping.");
  EXPECT_EQ(FindLine(gui_.log(), "dialog error", before), std::nullopt);

  const json::Value agents = admin_->Get("/admin/agents");
  ASSERT_FALSE(agents.is_null()) << admin_->lastError;
  EXPECT_NE(json::Encode(agents).find("Counter PC"), std::string::npos) << json::Encode(agents);

  // The information dialog goes, then the window manager's close (Alt+F4) ends the program.
  Xdotool({"key", "Return"});
  Xdotool({"search", "--sync", "--onlyvisible", "--name", "^Calverin Print Agent$", "windowactivate", "--sync"});
  Xdotool({"key", "alt+F4"});
  EXPECT_EQ(gui_.Wait(20s), 0) << "the program still runs after its window was closed";
}

}  // namespace
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  calverin::e2e::isolationProblem = calverin::e2e::IsolateProcess(CALVERIN_E2E_CA_DIR);
  return RUN_ALL_TESTS();
}
