// The whole road of a test print: the encoder renders the test page, the printer manager
// sends it over TCP to the real virtual printer program (a child process; ctest hands its
// path over in CALVERIN_ESCPOS_PRINTER), and the PNG that program writes is the page as the
// printer sees it: every dot darker than 160 black.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "encoder_support.h"
#include "gray_png.h"
#include "printer/manager.h"

extern char** environ;

namespace calverin::render {
namespace {

using namespace std::chrono_literals;
using namespace testing;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename F>
bool Eventually(F ready, std::chrono::milliseconds limit = 15s) {
  const auto end = SteadyClock::now() + limit;
  while (!ready()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The virtual printer on a free loopback port, killed when the test ends.
class VirtualPrinter {
 public:
  VirtualPrinter(const char* program, const fs::path& out) : log_(out.parent_path() / "printer.log") {
    std::vector<std::string> args = {program, "--listen", "127.0.0.1:0", "--out", out.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, program, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~VirtualPrinter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  std::string log() const { return ReadText(log_); }
  std::optional<uint16_t> WaitListening() {
    std::optional<uint16_t> port;
    static const std::regex listening(R"(msg="listening" address=127\.0\.0\.1:(\d+))");
    Eventually([&] {
      std::smatch m;
      const std::string text = log();
      if (std::regex_search(text, m, listening)) port = static_cast<uint16_t>(std::stoi(m[1]));
      return port.has_value();
    });
    return port;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

TEST(EncoderEndToEnd, TheTestPageReachesTheVirtualPrinterAsRendered) {
  const char* program = std::getenv("CALVERIN_ESCPOS_PRINTER");
  if (program == nullptr || *program == '\0') GTEST_SKIP() << "CALVERIN_ESCPOS_PRINTER is not set (ctest sets it)";
  calverin::testing::TempDir dir;
  const fs::path out = dir.path() / "jobs";
  VirtualPrinter virtualPrinter(program, out);
  ASSERT_TRUE(virtualPrinter.started());
  const auto port = virtualPrinter.WaitListening();
  ASSERT_TRUE(port) << virtualPrinter.log();

  EncoderOptions options;
  options.text = FixedFontRenderer();
  options.fetcher = std::make_unique<PictureServer>();
  auto encoder = NewEncoder(dir.path(), std::move(options));
  ASSERT_TRUE(encoder) << encoder.error().Message();
  auto page = (*encoder)->RenderTestPage("Kitchen", 80);
  ASSERT_TRUE(page) << page.error().Message();
  auto bytes = (*encoder)->TestPage("Kitchen", 80);
  ASSERT_TRUE(bytes) << bytes.error().Message();

  printer::Manager manager(std::make_shared<printer::DefaultFactory>());
  model::PrinterConfig config;
  config.id = 3;
  config.printerNo = "P3";
  config.name = "Kitchen";
  config.connectionType = "tcp";
  config.host = "127.0.0.1";
  config.port = *port;
  config.paperWidthMM = 80;
  manager.Configure({config}, {});
  auto printed = manager.Print(Context::Background(), 3, *bytes);
  ASSERT_TRUE(printed) << printed.error().Message();

  const fs::path png = out / "job-0001.png";
  ASSERT_TRUE(Eventually([&] { return fs::exists(png); })) << virtualPrinter.log();
  EXPECT_EQ(ReadText(out / "job-0001.bin"), *bytes);
  auto received = receipt::ReadGrayPng(png);
  ASSERT_TRUE(received) << received.error().Message();
  ASSERT_EQ(received->width, page->width);
  ASSERT_EQ(received->height, page->height);
  size_t inked = 0;
  for (int y = 0; y < page->height; ++y) {
    for (int x = 0; x < page->width; ++x) {
      const uint8_t want = page->at(x, y) < 160 ? 0 : 255;
      ASSERT_EQ(received->at(x, y), want) << "dot " << x << "," << y;
      inked += want == 0;
    }
  }
  EXPECT_GT(inked, 1000u);
}

}  // namespace
}  // namespace calverin::render
