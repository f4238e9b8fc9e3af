// The first end-to-end road: a page is encoded, printed through the manager and the network
// transport to the real virtual printer program, and comes back as the PNG it writes. The
// program's path comes from ctest (CALVERIN_ESCPOS_PRINTER).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "page_png.h"
#include "printer/manager.h"
#include "printer/network.h"
#include "render/escpos.h"
#include "support/temp_dir.h"

extern char** environ;

namespace calverin::printer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits (briefly, in small steps) until `ready` holds; false when it never does.
template <typename F>
bool Eventually(F ready, std::chrono::milliseconds limit = 15s) {
  const auto end = SteadyClock::now() + limit;
  while (!ready()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The virtual printer as a child process on a free loopback port.
class PrinterProcess {
 public:
  PrinterProcess(const fs::path& out, const std::string& mode) : log_(out.parent_path() / (mode + ".log")) {
    const char* program = std::getenv("CALVERIN_ESCPOS_PRINTER");
    if (program == nullptr || *program == '\0') return;
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--out", out.string(),
                                     "--mode", mode};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~PrinterProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  std::string log() const { return ReadText(log_); }

  // The port from the program's "listening" line.
  std::optional<uint16_t> WaitListening() {
    std::optional<uint16_t> port;
    Eventually([&] {
      std::smatch m;
      const std::string text = log();
      static const std::regex listening(R"(msg="listening" address=127\.0\.0\.1:(\d+))");
      if (std::regex_search(text, m, listening)) port = static_cast<uint16_t>(std::stoi(m[1]));
      return port.has_value();
    });
    return port;
  }

  // Stops it with SIGTERM; returns its exit status (or -1 when it did not exit in time).
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const bool exited = Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 10s);
    if (!exited) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

#define START_PRINTER(name, out, mode)                                                    \
  if (const char* p = std::getenv("CALVERIN_ESCPOS_PRINTER"); p == nullptr || *p == '\0') \
    GTEST_SKIP() << "CALVERIN_ESCPOS_PRINTER is not set (ctest sets it)";                 \
  PrinterProcess name(out, mode);                                                         \
  ASSERT_TRUE(name.started());                                                            \
  const auto name##Port = name.WaitListening();                                           \
  ASSERT_TRUE(name##Port) << name.log()

TEST(EndToEnd, PagePrintedOverTCPComesBackAsThePNGTheVirtualPrinterWrites) {
  calverin::testing::TempDir dir;
  const fs::path out = dir.path() / "jobs";
  START_PRINTER(printer, out, "normal");

  render::GrayImage page(576, 300);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      page.at(x, y) = static_cast<uint8_t>((x + 3 * y + (x ^ y) % 17) % 256);
    }
  }
  page.at(0, 0) = 159;
  page.at(1, 0) = 160;
  const std::string payload = render::EncodeRaster(page);

  Manager manager(std::make_shared<DefaultFactory>());
  model::PrinterConfig config;
  config.id = 7;
  config.printerNo = "P7";
  config.name = "Counter";
  config.connectionType = "tcp";
  config.host = "127.0.0.1";
  config.port = *printerPort;
  manager.Configure({config}, {});
  const auto probed = manager.ProbeAll(Context::Background());
  ASSERT_EQ(probed.ready, (std::vector<uint64_t>{7})) << probed.printers[0].errorMessage;

  auto printed = manager.Print(Context::Background(), 7, payload);
  ASSERT_TRUE(printed) << printed.error().Message();
  EXPECT_EQ(manager.Snapshot()[0].status, "online");

  // The probe's connection leaves no job; the print is job 1.
  const fs::path png = out / "job-0001.png";
  ASSERT_TRUE(Eventually([&] { return fs::exists(png); })) << printer.log();
  EXPECT_EQ(ReadText(out / "job-0001.bin"), payload);
  auto decoded = escpos::ReadGrayPng(png);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->width, page.width);
  ASSERT_EQ(decoded->height, page.height);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      ASSERT_EQ(decoded->pixels[static_cast<size_t>(y) * page.width + x], page.at(x, y) < 160 ? 0 : 255)
          << "pixel " << x << "," << y;
    }
  }
  EXPECT_FALSE(fs::exists(out / "job-0002.png"));
  EXPECT_EQ(printer.Stop(), 0) << printer.log();
  EXPECT_NE(printer.log().find("msg=\"job saved\" job=job-0001"), std::string::npos) << printer.log();
}

TEST(EndToEnd, VirtualPrinterMisbehavesOnRequest) {
  const NetworkLimits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                             std::chrono::milliseconds(300)};
  const std::string big(32 << 20, '\x1B');
  struct Case {
    std::string mode;
    bool probeOK;
    std::string writeError;  // prefix
  } cases[] = {
      {"refuse", false, "connect printer: dial 127.0.0.1:"},
      {"stall", true, "write printer: send to 127.0.0.1:"},
      {"reset", true, "write printer: send to 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    calverin::testing::TempDir dir;
    START_PRINTER(printer, dir.path() / "jobs", c.mode);
    NetworkDriver driver("127.0.0.1", *printerPort, limits);
    EXPECT_EQ(bool(driver.Probe(Context::Background())), c.probeOK);
    auto written = driver.Write(Context::Background(), big);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().Message().starts_with(c.writeError)) << written.error().Message();
    if (c.mode == "stall") {
      EXPECT_TRUE(written.error().Message().ends_with(": i/o timeout"));
    }
    EXPECT_EQ(printer.Stop(), 0) << printer.log();
  }
}

}  // namespace
}  // namespace calverin::printer
