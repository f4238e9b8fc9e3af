// The first end-to-end road: a page is encoded, printed through the manager and the network
// transport to the real virtual printer program, and comes back as the PNG it writes. The
// program's path is the build's (CALVERIN_ESCPOS_PRINTER in the environment points elsewhere).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "page_png.h"
#include "printer/manager.h"
#include "printer/network.h"
#include "render/escpos.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace calverin::printer {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using calverin::testing::Child;
using calverin::testing::Eventually;
using calverin::testing::ListeningPort;
using calverin::testing::ReadFile;

std::string PrinterProgram() { return calverin::testing::ProgramPath("CALVERIN_ESCPOS_PRINTER", CALVERIN_ESCPOS_PRINTER_BUILT); }

// Starts the virtual printer program on a free loopback port in the given mode, as `name`,
// with its port as `name##Port`.
#define START_PRINTER(name, out, mode)                                                          \
  const std::string name##Program = PrinterProgram();                                           \
  Child name({name##Program, "--listen", "127.0.0.1:0", "--out", (out).string(), "--mode", mode}, \
             (out).parent_path() / (std::string(mode) + ".log"));                               \
  ASSERT_TRUE(name.started());                                                                  \
  std::optional<int> name##Listening;                                                           \
  ASSERT_TRUE(Eventually([&] { return (name##Listening = ListeningPort(name.log())).has_value(); }, 15s)) \
      << ReadFile(name.log());                                                                  \
  const auto name##Port = static_cast<uint16_t>(*name##Listening)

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
  config.port = printerPort;
  manager.Configure({config}, {});
  const auto probed = manager.ProbeAll(Context::Background());
  ASSERT_EQ(probed.ready, (std::vector<uint64_t>{7})) << probed.printers[0].errorMessage;

  auto printed = manager.Print(Context::Background(), 7, payload);
  ASSERT_TRUE(printed) << printed.error().Message();
  EXPECT_EQ(manager.Snapshot()[0].status, "online");

  // The probe's connection leaves no job; the print is job 1.
  const fs::path png = out / "job-0001.png";
  ASSERT_TRUE(Eventually([&] { return fs::exists(png); }, 15s)) << ReadFile(printer.log());
  EXPECT_EQ(ReadFile(out / "job-0001.bin"), payload);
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
  EXPECT_EQ(printer.Stop(10s), 0) << ReadFile(printer.log());
  EXPECT_NE(ReadFile(printer.log()).find("msg=\"job saved\" job=job-0001"), std::string::npos) << ReadFile(printer.log());
}

// A printer that refuses, stalls or resets never has a job reported printed, whether the
// job fits in the sender's buffers (50 KB, 1.1 MB) or not (32 MB). The virtual printer's
// receive buffer is as small as a real one's.
TEST(EndToEnd, VirtualPrinterMisbehavesOnRequest) {
  const NetworkLimits limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                             std::chrono::milliseconds(500)};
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
    const fs::path out = dir.path() / "jobs";
    const std::string program = PrinterProgram();
    Child printer({program, "--listen", "127.0.0.1:0", "--out", out.string(), "--mode", c.mode,
                   "--receive-buffer", "4096"},
                  dir.path() / (c.mode + ".log"));
    ASSERT_TRUE(printer.started());
    std::optional<int> port;
    ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(printer.log())).has_value(); }, 15s))
        << ReadFile(printer.log());
    NetworkDriver driver("127.0.0.1", static_cast<uint16_t>(*port), limits);
    EXPECT_EQ(bool(driver.Probe(Context::Background())), c.probeOK);
    for (const size_t size : {size_t{50} << 10, size_t{1100} << 10, size_t{32} << 20}) {
      SCOPED_TRACE(size);
      auto written = driver.Write(Context::Background(), std::string(size, '\x1B'), {});
      ASSERT_FALSE(written);
      EXPECT_TRUE(written.error().Message().starts_with(c.writeError)) << written.error().Message();
      if (c.mode == "stall") {
        EXPECT_TRUE(written.error().Message().ends_with(": i/o timeout")) << written.error().Message();
      }
      if (c.mode == "reset") {
        EXPECT_TRUE(SystemCode(written.error()).has_value());
      }
    }
    EXPECT_EQ(printer.Stop(10s), 0) << ReadFile(printer.log());
  }
}

// Each state the virtual printer can report through DLE EOT, as a probe reads it and as a
// write that asks first meets it: a printer that cannot print gets no byte of the job; one
// without status, or with answers that make no sense, prints as a connect-only printer.
TEST(EndToEnd, VirtualPrinterStatusAsProbesAndWritesMeetIt) {
  const std::string program = PrinterProgram();
  // A generous answer limit: the tests run beside other builds.
  NetworkLimits limits;
  limits.statusAnswer = 2000ms;
  struct Case {
    std::string status;
    bool answers;
    std::string blocked;
    std::string warning;
    std::string problem;  // prefix
  } cases[] = {
      {"ok", true, "", "", ""},
      {"near-end", true, "", "printer paper is nearly out", ""},
      {"paper-end", true, "printer is out of paper", "", ""},
      {"cover-open", true, "printer cover is open", "", ""},
      {"error", true, "printer reports an error", "", ""},
      {"silent", false, "", "", ""},
      {"garbage", false, "", "", "the printer answered a status request with 0xFF"},
      {"partial", false, "", "", "the printer answered 1 of 3 status requests"},
      {"flood", false, "", "", "the printer sent "},
  };
  const std::string payload = render::EncodeRaster(render::GrayImage(576, 24));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    calverin::testing::TempDir dir;
    const fs::path out = dir.path() / "jobs";
    Child printer({program, "--listen", "127.0.0.1:0", "--out", out.string(), "--status", c.status},
                  dir.path() / "printer.log");
    ASSERT_TRUE(printer.started());
    std::optional<int> port;
    ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(printer.log())).has_value(); }, 15s))
        << ReadFile(printer.log());
    NetworkDriver driver("127.0.0.1", static_cast<uint16_t>(*port), limits);

    auto probed = driver.Probe(Context::Background());
    ASSERT_TRUE(probed) << probed.error().Message();
    EXPECT_EQ(probed->answersStatus, c.answers);
    EXPECT_EQ(probed->blocked, c.blocked);
    EXPECT_EQ(probed->warning, c.warning);
    EXPECT_TRUE(probed->statusProblem.starts_with(c.problem)) << probed->statusProblem;
    EXPECT_EQ(probed->statusProblem.empty(), c.problem.empty()) << probed->statusProblem;

    auto written = driver.Write(Context::Background(), payload, {.askStatus = true});
    if (c.blocked.empty()) {
      ASSERT_TRUE(written) << written.error().Message();
      EXPECT_TRUE(Eventually([&] { return fs::exists(out / "job-0001.png"); }, 15s)) << ReadFile(printer.log());
      // The status requests are a conversation, not part of the job.
      EXPECT_EQ(ReadFile(out / "job-0001.bin"), payload);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().Message(), c.blocked);
      EXPECT_TRUE(IsNothingSent(written.error()));
      // Sent anyway, a job does not print on a printer in that state.
      ASSERT_TRUE(driver.Write(Context::Background(), payload, {}));
      EXPECT_TRUE(Eventually([&] { return ReadFile(printer.log()).find("job not printed") != std::string::npos; }, 15s))
          << ReadFile(printer.log());
      EXPECT_EQ(ReadFile(printer.log()).find("job not printed"), ReadFile(printer.log()).rfind("job not printed"));
      EXPECT_FALSE(fs::exists(out / "job-0001.bin"));
    }
    EXPECT_EQ(printer.Stop(10s), 0) << ReadFile(printer.log());
  }
}

}  // namespace
}  // namespace calverin::printer
