// The whole road of a test print: the encoder renders the test page, the printer manager
// sends it over TCP to the real virtual printer program (a child process: the build's, or
// the one CALVERIN_ESCPOS_PRINTER names), and the PNG that program writes is the page as the
// printer sees it: every dot darker than 160 black.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "encoder_support.h"
#include "gray_png.h"
#include "printer/manager.h"
#include "support/child_process.h"

namespace calverin::render {
namespace {

using namespace std::chrono_literals;
using namespace testing;  // the renderer test support (encoder_support.h)
using calverin::testing::Child;
using calverin::testing::Eventually;
using calverin::testing::ListeningPort;
using calverin::testing::ReadFile;

TEST(EncoderEndToEnd, TheTestPageReachesTheVirtualPrinterAsRendered) {
  const std::string program = calverin::testing::ProgramPath("CALVERIN_ESCPOS_PRINTER", CALVERIN_ESCPOS_PRINTER_BUILT);
  calverin::testing::TempDir dir;
  const fs::path out = dir.path() / "jobs";
  Child virtualPrinter({program, "--listen", "127.0.0.1:0", "--out", out.string()}, dir.path() / "printer.log");
  ASSERT_TRUE(virtualPrinter.started());
  std::optional<int> port;
  ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(virtualPrinter.log())).has_value(); }, 15s))
      << ReadFile(virtualPrinter.log());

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
  ASSERT_TRUE(Eventually([&] { return fs::exists(png); }, 15s)) << ReadFile(virtualPrinter.log());
  EXPECT_EQ(ReadFile(out / "job-0001.bin"), *bytes);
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
