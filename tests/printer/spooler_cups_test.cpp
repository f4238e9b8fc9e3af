// The CUPS transport against a real scheduler.
//
// The queue tests need the raw queue that scripts/cups-test-queue creates (named by
// CALVERIN_CUPS_QUEUE, sending to the virtual printer on CALVERIN_CUPS_PRINTER_PORT); they
// skip without it, unless CALVERIN_CUPS_REQUIRED=1 (CI) makes that a failure. The other
// tests point the client at schedulers that are missing or never answer and need nothing.
#include <unistd.h>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "core/defer.h"
#include "page_png.h"
#include "printer/manager.h"
#include "printer/spooler.h"
#include "net/tcp.h"
#include "render/escpos.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace calverin::printer {
namespace {

// A probe's outcome as a plain status: whether the printer was reached.
Status Reached(const Result<Condition>& probed) {
  // Drops the Condition, so that the results of Probe and Write have one type and can be checked
  // in the same loop.
  if (!probed) return Err(probed.error());
  return OkStatus();
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Compared word for word in the paused-queue test: the CUPS transport reports this same text,
// although it speaks of Windows.
const std::string kAttention = "Windows printer queue is paused, offline, or requires attention";

// A variable that is set but empty counts as missing. An empty CALVERIN_CUPS_PRINTER_PORT
// therefore gives "19100" and never reaches std::stoi as an empty string.
std::string Env(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

using calverin::testing::Child;
using calverin::testing::Eventually;
using calverin::testing::ReadFile;

// Points this thread's CUPS client at another scheduler address until the scope ends.
class CupsServerOverride {
 public:
  // libcups keeps the server name per thread, so the override has to be made on the thread whose
  // CUPS calls it should steer.
  explicit CupsServerOverride(const std::string& server) { cupsSetServer(server.c_str()); }
  // A null name brings back the client's default server, not the one set before, so these scopes
  // do not nest.
  ~CupsServerOverride() { cupsSetServer(nullptr); }
};

// ---- the test queue, driven as the operator's commands would (as root in CI) ----

std::string PrinterURI(const std::string& queue) {
  char uri[HTTP_MAX_URI];
  // Lets libcups escape the parts of the address, so a queue name with special characters still
  // gives a well-formed URI.
  httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                   "/printers/%s", queue.c_str());
  return uri;
}

// cupsdisable / cupsenable / cupsreject / cupsaccept.
::testing::AssertionResult Admin(ipp_op_t op, const std::string& queue) {
  ipp_t* request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterURI(queue).c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
  // cupsDoRequest frees the request itself, while the response belongs to the caller and is
  // deleted at once. The outcome is taken from cupsLastError, which also covers the case where no
  // response came back.
  ippDelete(cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/admin/"));
  // The successful status codes run up to this one, so an operation that succeeded with a remark,
  // such as ignored attributes, still passes.
  if (cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ippOpString(op) << " " << queue << ": " << cupsLastErrorString();
}

// The final 1 asks for the jobs to be purged, not just cancelled, so they leave no history behind.
// The result is ignored because this is cleanup.
void PurgeJobs(const std::string& queue) { cupsCancelJob2(CUPS_HTTP_DEFAULT, queue.c_str(), CUPS_JOBID_ALL, 1); }

struct QueuedJob {
  std::string title;
  std::string format;
};

std::vector<QueuedJob> ActiveJobs(const std::string& queue) {
  cups_job_t* jobs = nullptr;
  // The 0 asks for the jobs of all users, so a job counts whatever user name the driver submitted
  // it under. Finished jobs are left out.
  const int n = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ACTIVE);
  std::vector<QueuedJob> out;
  // Title and format are copied because cupsFreeJobs releases the originals. A null pointer
  // becomes an empty string, as a std::string must not be built from null.
  for (int i = 0; i < n; ++i) out.push_back({jobs[i].title ? jobs[i].title : "", jobs[i].format ? jobs[i].format : ""});
  cupsFreeJobs(n, jobs);
  return out;
}

class CupsQueueTest : public ::testing::Test {
 protected:
  // FAIL and GTEST_SKIP both return from here, and the test body then does not run. Which one
  // applies depends on CALVERIN_CUPS_REQUIRED, so CI cannot pass by quietly skipping these tests.
  void SetUp() override {
    auto listed = ListSpoolerQueues(Context::Background());
    if (!listed || std::find(listed->begin(), listed->end(), queue) == listed->end()) {
      const std::string why = "no CUPS test queue \"" + queue + "\" (" +
                              (listed ? std::string("not listed") : listed.error().Message()) +
                              "); scripts/cups-test-queue creates it";
      if (Env("CALVERIN_CUPS_REQUIRED", "") == "1") FAIL() << why;
      GTEST_SKIP() << why;
    }
    // Jobs left over from an interrupted run would upset the tests that count the active ones.
    PurgeJobs(queue);
  }
  void TearDown() override { PurgeJobs(queue); }

  const std::string queue = Env("CALVERIN_CUPS_QUEUE", "calverin-test");
  // Has to be the port the queue sends to, since the page test starts its virtual printer there.
  const uint16_t printerPort = static_cast<uint16_t>(std::stoi(Env("CALVERIN_CUPS_PRINTER_PORT", "19100")));
  const Context ctx = Context::Background();
};

TEST_F(CupsQueueTest, IdleQueueProbesReadyAndIsListed) {
  auto probed = NewSpoolerDriver(queue)->Probe(ctx);
  EXPECT_TRUE(probed) << probed.error().Message();

  auto listed = ListSpoolerQueues(ctx);
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_NE(std::find(listed->begin(), listed->end(), queue), listed->end());
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end()));
  EXPECT_EQ(std::find(listed->begin(), listed->end(), ""), listed->end());
}

TEST_F(CupsQueueTest, PausedQueueProbesNotReadyButStillTakesTheJob) {
  ASSERT_TRUE(Admin(IPP_OP_PAUSE_PRINTER, queue));
  // Runs however the body ends, also when an ASSERT returns early. Otherwise the queue would stay
  // paused for the tests that follow.
  Defer resume([&] { EXPECT_TRUE(Admin(IPP_OP_RESUME_PRINTER, queue)); });

  auto driver = NewSpoolerDriver(queue);
  auto probed = driver->Probe(ctx);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), kAttention);
  // The text is for people; callers can recognise the condition by this error value without
  // comparing messages.
  EXPECT_TRUE(Is(probed.error(), ErrQueueNeedsAttention()));

  auto written = driver->Write(ctx, "\x1B@held", {});
  ASSERT_TRUE(written) << written.error().Message();
  // The paused queue holds the job back, so it is still active here and the count does not depend
  // on how fast the scheduler works.
  const auto jobs = ActiveJobs(queue);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].title, "Calverin Print Job");
  EXPECT_EQ(jobs[0].format, "application/vnd.cups-raw");
}

TEST_F(CupsQueueTest, QueueRejectingJobsFailsProbeAndWrite) {
  ASSERT_TRUE(Admin(IPP_OP_CUPS_REJECT_JOBS, queue));
  Defer accept([&] { EXPECT_TRUE(Admin(IPP_OP_CUPS_ACCEPT_JOBS, queue)); });

  const std::string want = "print queue \"" + queue + "\" is not accepting jobs";
  auto driver = NewSpoolerDriver(queue);
  auto probed = driver->Probe(ctx);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), want);
  auto written = driver->Write(ctx, "\x1B@", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), want);
  // The rejected write must not leave an empty job behind either.
  EXPECT_TRUE(ActiveJobs(queue).empty());
}

TEST_F(CupsQueueTest, MissingQueueIsNamedInTheError) {
  auto driver = NewSpoolerDriver("calverin-no-such-queue");
  const std::string want = "print queue \"calverin-no-such-queue\" does not exist";
  auto probed = driver->Probe(ctx);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), want);
  auto written = driver->Write(ctx, "\x1B@", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), want);
}

TEST_F(CupsQueueTest, PagePrintedThroughTheQueueReachesThePrinterUnchanged) {
  const std::string program = calverin::testing::ProgramPath("CALVERIN_ESCPOS_PRINTER", CALVERIN_ESCPOS_PRINTER_BUILT);
  // Declared before the child so that the directory outlives the process that writes its log and
  // its output there.
  calverin::testing::TempDir dir;
  const fs::path out = dir.path() / "jobs";
  // On the queue's fixed port.
  Child printer({program, "--listen", "127.0.0.1:" + std::to_string(printerPort), "--out", out.string()},
                dir.path() / "printer.log");
  ASSERT_TRUE(printer.started());
  // Waits for the log line, because a job handed over before the printer listens would find nobody
  // on the port.
  ASSERT_TRUE(Eventually([&] { return ReadFile(printer.log()).find("msg=\"listening\"") != std::string::npos; }, 10s))
      << ReadFile(printer.log());

  render::GrayImage page(576, 240);
  for (int y = 0; y < page.height; ++y) {
    // The value changes along both axes, so a shifted or swapped row or column would show up in
    // the pixel comparison at the end.
    for (int x = 0; x < page.width; ++x) page.at(x, y) = static_cast<uint8_t>((7 * x + y * y) % 256);
  }
  const std::string payload = render::EncodeRaster(page);

  Manager manager(std::make_shared<DefaultFactory>());
  model::PrinterConfig config;
  config.id = 11;
  config.printerNo = "P11";
  config.name = "Kitchen";
  config.connectionType = "usb";
  model::USBMapping mapping;
  mapping.printerID = 11;
  // The blanks are deliberate: the mapping has to find the queue although its name is padded.
  mapping.queueName = " " + queue + " ";
  manager.Configure({config}, {mapping});
  const auto probed = manager.ProbeAll(ctx);
  ASSERT_EQ(probed.ready, (std::vector<uint64_t>{11})) << probed.printers[0].errorMessage;

  auto printed = manager.Print(ctx, 11, payload);
  ASSERT_TRUE(printed) << printed.error().Message();
  EXPECT_EQ(manager.Snapshot()[0].status, "online");

  // The scheduler hands the job to its backend on its own time.
  const fs::path png = out / "job-0001.png";
  // The PNG's appearance is the sign that the job has arrived. The raw .bin file is read right
  // after, so it has to be there by then.
  ASSERT_TRUE(Eventually([&] { return fs::exists(png); }, 60s)) << ReadFile(printer.log());
  EXPECT_EQ(ReadFile(out / "job-0001.bin"), payload);
  auto decoded = escpos::ReadGrayPng(png);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->width, page.width);
  ASSERT_EQ(decoded->height, page.height);
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      // Printing leaves two levels: grey below 160 becomes black (0), the rest white (255). At x =
      // 100, y = 20 the page holds (700 + 400) % 256 = 76, so black is expected; at x = 0, y = 13
      // it holds 169, so white.
      ASSERT_EQ(decoded->pixels[static_cast<size_t>(y) * page.width + x], page.at(x, y) < 160 ? 0 : 255)
          << "pixel " << x << "," << y;
    }
  }
}

// ---- schedulers that are not there or never answer ----

TEST(CupsSpooler, SchedulerNotRunningIsAClearError) {
  calverin::testing::TempDir dir;
  // A server name that starts with a slash makes libcups connect to a local socket. The directory
  // is new and holds no such file, hence ENOENT.
  const std::string socket = (dir.path() / "cups.sock").string();
  CupsServerOverride server(socket);
  const std::string want = "print spooler is not running: connect " + socket + ": No such file or directory";
  const auto ctx = Context::Background();
  auto driver = NewSpoolerDriver("calverin-test");
  auto probed = driver->Probe(ctx);
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), want);
  auto written = driver->Write(ctx, "\x1B@", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), want);
  EXPECT_EQ(SystemCode(written.error()), ENOENT);
  auto listed = ListSpoolerQueues(ctx);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), want);
}

TEST(CupsSpooler, SchedulerRefusingConnectionsIsAClearError) {
  uint16_t port = 0;
  {
    auto probe = net::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(probe) << probe.error().Message();
    // The number stays usable after the listener is gone: nobody listens on it any more, so the
    // client's connection is refused.
    port = probe->port();
  }
  CupsServerOverride server("127.0.0.1:" + std::to_string(port));
  auto listed = ListSpoolerQueues(Context::Background());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Message(), "print spooler is not running: connect 127.0.0.1:" +
                                         std::to_string(port) + ": " + SystemErrorText(ECONNREFUSED));
  EXPECT_EQ(SystemCode(listed.error()), ECONNREFUSED);
}

// A scheduler that takes the connection and never answers: the context ends the exchange.
TEST(CupsSpooler, ContextEndsAnExchangeWithASilentScheduler) {
  // Nothing here calls Accept. The system completes the connection on its own, so the client gets
  // through and then waits for a reply that never comes.
  auto silent = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().Message();
  CupsServerOverride server("127.0.0.1:" + std::to_string(silent->port()));
  auto driver = NewSpoolerDriver("calverin-test");

  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto probed = driver->Probe(ctx);
    ASSERT_FALSE(probed);
    EXPECT_TRUE(IsDeadlineExceeded(probed.error())) << probed.error().Message();
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
    auto listed = ListSpoolerQueues(ctx);
    ASSERT_FALSE(listed);
    EXPECT_TRUE(IsDeadlineExceeded(listed.error())) << listed.error().Message();
  }
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // The end comes from a cancellation this time, not from a time limit, and has to be reported
    // as such. The thread is joined when the block closes.
    std::jthread canceller([cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto written = driver->Write(ctx, std::string(256 * 1024, '\x1B'), {});
    ASSERT_FALSE(written);
    EXPECT_TRUE(IsCancelled(written.error())) << written.error().Message();
  }
}

// Just enough of a scheduler to take a job and then stop taking its document: it answers
// Create-Job with job 42 and Cancel-Job with success, records the operations it saw, and
// after the first 64 KiB of a document either drops the connection (as a scheduler that
// stops or restarts does) or stops reading and calls `onStalled`.
class DroppingScheduler {
 public:
  enum class Document { kDrop, kStall };

  explicit DroppingScheduler(Document document, std::function<void()> onStalled = {})
      : document_(document), onStalled_(std::move(onStalled)), listener_(*net::Listener::Listen("127.0.0.1:0")) {
    // Started in the body, once all members exist. The stop token is not used; life_ is what ends
    // the serving.
    thread_ = std::jthread([this](std::stop_token) { serve(); });
  }
  ~DroppingScheduler() {
    // The cancellation has to come before the join: Accept and the reads have no deadline, so a
    // thread waiting in one of them would not return otherwise.
    life_.cancel();
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  std::vector<std::string> operations() {
    // Tests poll this while the serving thread is still adding entries, so the list is copied
    // under the lock.
    std::lock_guard lock(mu_);
    return operations_;
  }

 private:
  void serve() {
    while (!ctx_.Done()) {
      auto conn = listener_.Accept(ctx_);
      if (!conn) return;
      // Answers requests on one connection until handle gives it up, then accepts the next. A
      // client whose document connection was dropped or stalled can therefore still deliver its
      // Cancel-Job on a new one.
      while (handle(*conn)) {
      }
    }
  }

  // One request on the connection; false when the connection is done with.
  bool handle(net::Conn& conn) {
    std::string data;
    size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!read(conn, data)) return false;
    }
    const std::string headers = data.substr(0, end);
    // Bytes read past the blank line already belong to the body. Nothing is carried over to the
    // next call, which relies on the client waiting for an answer before it sends another request.
    std::string body = data.substr(end + 4);
    const bool chunked = headers.find("chunked") != std::string::npos;
    if (chunked) {
      // A client that asked for this interim reply may hold its body back until it arrives, and
      // the reads below would then wait for nothing.
      if (headers.find("100-continue") != std::string::npos) send(conn, "HTTP/1.1 100 Continue\r\n\r\n");
      // Needs the chunk-size line, its two line-end bytes and the 8 bytes of the IPP header. With
      // the line "8000" the break is at 4, so at least 14 bytes must be there.
      while (body.find("\r\n") == std::string::npos || body.size() < body.find("\r\n") + 10) {
        if (!read(conn, body)) return false;
      }
      // Cuts off the first chunk-size line so that body[0] is the first IPP byte. Later size lines
      // may stay in, since beyond the header just the amount of data matters.
      body = body.substr(body.find("\r\n") + 2);
    } else {
      const size_t at = headers.find("Content-Length: ");
      // Skips the 16 characters of "Content-Length: "; the number ends at the line break. Without
      // the header the length is 0, and the loop below still waits for the 8 header bytes.
      const size_t length = at == std::string::npos ? 0 : std::stoul(headers.substr(at + 16));
      if (headers.find("100-continue") != std::string::npos) send(conn, "HTTP/1.1 100 Continue\r\n\r\n");
      while (body.size() < length || body.size() < 8) {
        if (!read(conn, body)) return false;
      }
    }
    // The operation sits in bytes 2 and 3, high byte first: 0x00 0x05 gives 5, Create-Job. The
    // casts keep a byte of 0x80 or more from turning negative.
    const int op = (static_cast<uint8_t>(body[2]) << 8) | static_cast<uint8_t>(body[3]);
    {
      std::lock_guard lock(mu_);
      operations_.push_back(ippOpString(static_cast<ipp_op_t>(op)));
    }
    if (op == IPP_OP_SEND_DOCUMENT) {
      // Take a little of the document, then drop the connection with the rest unread.
      while (body.size() < 64 * 1024) {
        if (!read(conn, body)) return false;
      }
      if (document_ == Document::kDrop) {
        conn.Reset();
      } else {
        // Holding the connection keeps it open but unread, so the client gets stuck once the
        // buffers are full. Letting it go would close it and look like a drop. The caller must not
        // use conn afterwards, which the false below ensures.
        held_.push_back(std::move(conn));
        if (onStalled_) onStalled_();
      }
      return false;
    }
    ipp_t* response = ippNew();
    ippSetVersion(response, 2, 0);
    ippSetStatusCode(response, IPP_STATUS_OK);
    // The client matches a response to its request by this number, so the four bytes are put
    // together again and sent back.
    ippSetRequestId(response, (static_cast<uint8_t>(body[4]) << 24) | (static_cast<uint8_t>(body[5]) << 16) |
                                  (static_cast<uint8_t>(body[6]) << 8) | static_cast<uint8_t>(body[7]));
    ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_CHARSET, "attributes-charset", nullptr, "utf-8");
    ippAddString(response, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
    // The number turns up again in the error text that the dropped-document test expects.
    if (op == IPP_OP_CREATE_JOB) ippAddInteger(response, IPP_TAG_JOB, IPP_TAG_INTEGER, "job-id", 42);
    std::string encoded;
    // The response is encoded into a string first because its size has to stand in the HTTP
    // header. The lambda captures nothing, as a C callback requires, and gets the string through
    // the context pointer.
    ippWriteIO(&encoded, [](void* out, ipp_uchar_t* bytes, size_t n) -> ssize_t {
      static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(bytes), n);
      return static_cast<ssize_t>(n);
    }, 1, nullptr, response);
    ippDelete(response);
    send(conn, "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\nContent-Length: " +
                   std::to_string(encoded.size()) + "\r\n\r\n" + encoded);
    return true;
  }

  bool read(net::Conn& conn, std::string& into) {
    char buffer[16384];
    auto n = conn.Read(ctx_, buffer, sizeof buffer, net::kNoDeadline);
    // A closed connection, an error and the end of the context all count as the end of this
    // connection.
    if (!n || *n == 0) return false;
    into.append(buffer, *n);
    return true;
  }
  void send(net::Conn& conn, const std::string& text) { (void)conn.SendAll(ctx_, text, net::kNoDeadline); }

  const Document document_;
  const std::function<void()> onStalled_;
  net::Listener listener_;
  std::vector<net::Conn> held_;
  // The serving thread stops when this context ends.
  ContextWithCancel life_ = WithCancel(Context::Background());
  const Context& ctx_ = life_.ctx;
  std::mutex mu_;
  std::vector<std::string> operations_;
  // Last in the class because its function uses the members above, and the destructor joins it
  // before they go away.
  std::jthread thread_;
};

TEST(CupsSpooler, SchedulerDroppingTheDocumentFailsTheWriteAndCancelsTheJob) {
  DroppingScheduler scheduler(DroppingScheduler::Document::kDrop);
  CupsServerOverride server("127.0.0.1:" + std::to_string(scheduler.port()));
  // The scheduler takes about 64 KiB of these 8 MiB, so the client is still sending when the
  // connection is reset.
  auto written = NewSpoolerDriver("calverin-test")->Write(Context::Background(), std::string(8 << 20, '\x1B'), {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Message().starts_with("send print job 42 to queue \"calverin-test\": "))
      << written.error().Message();
  // The scheduler records operations on its own thread, so the test waits for the third one before
  // it compares the exact sequence.
  EXPECT_TRUE(Eventually([&] { return scheduler.operations().size() >= 3; }, 5s));
  EXPECT_EQ(scheduler.operations(), (std::vector<std::string>{"Create-Job", "Send-Document", "Cancel-Job"}));
}

TEST(CupsSpooler, ContextEndedWhileTheDocumentStreamsCancelsTheJob) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The cancel function is the stall callback, so the context ends just when the scheduler has
  // stopped reading, without any guess at timing.
  DroppingScheduler scheduler(DroppingScheduler::Document::kStall, cancel);
  CupsServerOverride server("127.0.0.1:" + std::to_string(scheduler.port()));
  // Ending the context shuts the connection down under libcups' feet while it waits to
  // send more of the document.
  auto written = NewSpoolerDriver("calverin-test")->Write(ctx, std::string(8 << 20, '\x1B'), {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(IsCancelled(written.error())) << written.error().Message();
  EXPECT_TRUE(Eventually([&] { return scheduler.operations().size() >= 3; }, 5s));
  // Cancel-Job must arrive although the caller's context is already over, so cleaning up the job
  // cannot depend on that context.
  EXPECT_EQ(scheduler.operations(), (std::vector<std::string>{"Create-Job", "Send-Document", "Cancel-Job"}));
}

TEST(CupsSpooler, BadInputFailsBeforeTheSchedulerIsAsked) {
  // A scheduler address that would fail differently shows that nothing was sent.
  calverin::testing::TempDir dir;
  CupsServerOverride server((dir.path() / "cups.sock").string());
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  auto driver = NewSpoolerDriver("calverin-test");
  auto listed = ListSpoolerQueues(cancelled);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(IsCancelled(listed.error())) << listed.error().Message();
  // Both calls are made while the list is built, before the loop body runs. An ended context has
  // to win over the missing scheduler in each.
  for (const Status& result : {Reached(driver->Probe(cancelled)), driver->Write(cancelled, "\x1B@", {})}) {
    ASSERT_FALSE(result);
    EXPECT_TRUE(IsCancelled(result.error())) << result.error().Message();
  }

  auto empty = driver->Write(Context::Background(), "", {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty print payload");

  // The explicit length of 15 keeps the zero byte inside the name (7 + 1 + 7); built from the bare
  // literal it would end at "Receipt". The second name would lead out of the printers path, and
  // the third contains a blank.
  for (const std::string& name : {std::string("Receipt\0Printer", 15), std::string("../admin"),
                                 std::string("Receipt Printer")}) {
    const std::string want = "invalid print queue name " + Quote(name);
    auto bad = NewSpoolerDriver(name);
    EXPECT_EQ(bad->Probe(Context::Background()).error().Message(), want);
    EXPECT_EQ(bad->Write(Context::Background(), "\x1B@", {}).error().Message(), want);
  }
}

}  // namespace
}  // namespace calverin::printer
