// The winspool transport against the real spooler API: Wine's in CI.
//
// Wine shows the host's CUPS queues as Windows printer queues, so with the CUPS test queue
// of scripts/cups-test-queue (named by CALVERIN_CUPS_QUEUE) a payload goes the whole way:
// winspool, the CUPS queue, its socket backend, and a listener of this test on the queue's
// printer port (CALVERIN_CUPS_PRINTER_PORT). ctest runs the program a second time with
// CUPS out of Wine's reach (CALVERIN_SPOOLER_WITHOUT_QUEUES=1) for the machine without
// any queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "printer/spooler.h"
#include "net/tcp.h"

namespace calverin::printer {
namespace {

// A probe's outcome as a plain status: whether the printer was reached.
Status Reached(const Result<Condition>& probed) {
  if (!probed) return Err(probed.error());
  return OkStatus();
}

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

constexpr long long kInvalidPrinterName = 1801;  // ERROR_INVALID_PRINTER_NAME

const char* const kMissingQueue = "Calverin No Such Queue";

TEST(WindowsSpooler, MissingQueueFailsWithTheSystemsInvalidPrinterNameError) {
  auto driver = NewSpoolerDriver(kMissingQueue);
  const auto ctx = Context::Background();
  for (const auto& [op, result] :
       {std::pair{"probe", Reached(driver->Probe(ctx))}, std::pair{"write", driver->Write(ctx, "\x1B@", {})}}) {
    SCOPED_TRACE(op);
    ASSERT_FALSE(result);
    EXPECT_EQ(SystemCode(result.error()), kInvalidPrinterName);
    EXPECT_EQ(result.error().Message(), SystemErrorText(kInvalidPrinterName));
  }
}

TEST(WindowsSpooler, BadInputFailsBeforeTheSpoolerIsAsked) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  // A missing queue would answer 1801: these errors show that no queue was opened.
  auto missing = NewSpoolerDriver(kMissingQueue);
  auto written = missing->Write(cancelled, "\x1B@", {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsCancelled(written.error())) << written.error().Message();
  auto listed = ListSpoolerQueues(cancelled);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(IsCancelled(listed.error())) << listed.error().Message();

  auto empty = missing->Write(Context::Background(), "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty print payload");

  auto nul = NewSpoolerDriver(std::string("Receipt\0Printer", 15));
  auto probed = nul->Probe(Context::Background());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), "invalid argument: text contains a NUL character");
  EXPECT_FALSE(SystemCode(probed.error()));
}

TEST(WindowsSpooler, ProbeDoesNotConsultTheContext) {
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto probed = NewSpoolerDriver(kMissingQueue)->Probe(cancelled);
  ASSERT_FALSE(probed);
  EXPECT_EQ(SystemCode(probed.error()), kInvalidPrinterName) << probed.error().Message();
}

TEST(WindowsSpooler, EmptyNameIsTheUnmappedQueue) {
  auto probed = NewSpoolerDriver("")->Probe(Context::Background());
  ASSERT_FALSE(probed);
  EXPECT_TRUE(Is(probed.error(), ErrQueueNotMapped()));
}

TEST(WindowsSpooler, MachineWithoutQueuesListsAnEmptyList) {
  if (Env("CALVERIN_SPOOLER_WITHOUT_QUEUES") != "1") {
    GTEST_SKIP() << "the spooler may have queues here (ctest runs this with CALVERIN_SPOOLER_WITHOUT_QUEUES=1)";
  }
  auto listed = ListSpoolerQueues(Context::Background());
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, std::vector<std::string>{});
}

TEST(WindowsSpooler, PayloadReachesThePrinterBehindAQueueUnchanged) {
  const std::string queue = Env("CALVERIN_CUPS_QUEUE");
  const std::string port = Env("CALVERIN_CUPS_PRINTER_PORT");
  if (queue.empty() || port.empty()) GTEST_SKIP() << "no test queue named (CALVERIN_CUPS_QUEUE, CALVERIN_CUPS_PRINTER_PORT)";
  const auto ctx = Context::Background();
  auto listed = ListSpoolerQueues(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  if (std::find(listed->begin(), listed->end(), queue) == listed->end()) {
    if (Env("CALVERIN_CUPS_REQUIRED") == "1") FAIL() << "queue " << queue << " is not listed";
    GTEST_SKIP() << "queue " << queue << " is not listed (is the CUPS scheduler running?)";
  }
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));

  auto printer = net::Listener::Listen("127.0.0.1:" + port);
  ASSERT_TRUE(printer) << printer.error().Message();

  auto driver = NewSpoolerDriver(queue);
  auto probed = driver->Probe(ctx);
  EXPECT_TRUE(probed) << probed.error().Message();
  std::string payload = "\x1B@";
  for (int i = 0; i < 20000; ++i) payload += static_cast<char>(i * 7 % 256);
  auto written = driver->Write(ctx, payload, {});
  ASSERT_TRUE(written) << written.error().Message();

  // The queue delivers on its own time; a probe connection of its backend brings nothing.
  const auto deadline = SteadyClock::now() + 60s;
  std::string received;
  while (received.empty()) {
    auto conn = printer->Accept(ctx, deadline);
    ASSERT_TRUE(conn) << conn.error().Message();
    char buffer[16384];
    for (;;) {
      auto n = conn->Read(ctx, buffer, sizeof buffer, deadline);
      ASSERT_TRUE(n) << n.error().Message();
      if (*n == 0) break;
      received.append(buffer, *n);
    }
  }
  EXPECT_EQ(received, payload);
}

}  // namespace
}  // namespace calverin::printer
