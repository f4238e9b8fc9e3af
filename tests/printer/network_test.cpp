// The network transport against real loopback TCP peers: a printer that takes the data,
// one that refuses, one that stalls, one that resets, and one that never answers.
#include "printer/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "net/tcp.h"

namespace calverin::printer {
namespace {

using namespace std::chrono_literals;
using net::Conn;
using net::Listener;

// Short limits so that silent and stalled peers do not hold the tests for long.
constexpr NetworkLimits kShort{std::chrono::milliseconds(400), std::chrono::milliseconds(400),
                               std::chrono::milliseconds(400)};

// Big enough to fill every socket buffer between the two ends of a loopback connection.
const std::string& BigPayload() {
  // At 32 << 20 bytes (33,554,432) the string is costly to build, so it is made once, on first
  // use, and handed out by reference to the tests that share it.
  static const std::string payload(32 << 20, '\x55');
  return payload;
}

// Port 0 in the default address lets the system pick a free port, so tests that run side by side
// do not collide. Callers read the chosen number back through port().
Listener Listen(std::string_view address = "127.0.0.1:0", net::ListenOptions options = {}) {
  auto l = Listener::Listen(address, options);
  EXPECT_TRUE(l) << l.error().Message();
  return std::move(*l);
}

// Collects bytes until the peer closes its end. An error or a timeout ends the loop the same way
// and returns what came so far, so a test notices a broken stream by comparing the content.
std::string ReadAll(Conn& conn) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The deadline is worked out anew for each read: it bounds the silence between two reads at 10
    // seconds, not the length of the whole transfer.
    auto n = conn.Read(Context::Background(), buf, sizeof buf, SteadyClock::now() + 10s);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

TEST(NetworkAddress, BuildsHostAndPort) {
  struct Case {
    std::string host;
    int64_t port;
    std::string want;
  } cases[] = {
      {"192.168.1.50", 0, "192.168.1.50:9100"},
      {"192.168.1.50", -3, "192.168.1.50:9100"},
      {"fe80::1", 9101, "[fe80::1]:9101"},
      {" \tprinter.local \n", 9200, "printer.local:9200"},
      {"", 0, ":9100"},
      {"  ", 9100, ":9100"},
      // Taken as given: these fail later, at connection time.
      {"10.0.0.5:9100", 0, "[10.0.0.5:9100]:9100"},
      {"[::1]", 9100, "[[::1]]:9100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetworkAddress(c.host, c.port), c.want) << "host \"" << c.host << "\"";
  }
  // Without explicit limits the driver reports a timeout of five seconds. The tests below that
  // must run into a limit pass kShort instead.
  EXPECT_EQ(NetworkDriver("10.0.0.1", 0).timeout(), 5s);
}

TEST(NetworkDriver, DeliversThePayloadAndProbesWithoutSending) {
  struct Case {
    std::string listen;
    std::string host;
  } cases[] = {{"127.0.0.1:0", "127.0.0.1"}, {"[::1]:0", "::1"}, {"127.0.0.1:0", " localhost "},
               // An empty host means this machine when writing.
               {"127.0.0.1:0", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE("host \"" + c.host + "\"");
    // Listens directly instead of through the Listen helper, which would record a test failure. A
    // machine without IPv6 loopback has to skip its case, not fail it.
    auto listener = Listener::Listen(c.listen);
    if (!listener && c.listen.starts_with("[::1]")) {
      GTEST_LOG_(INFO) << "no IPv6 loopback: " << listener.error().Message();
      continue;
    }
    ASSERT_TRUE(listener) << listener.error().Message();
    NetworkDriver driver(c.host, listener->port());
    // The peer runs beside the driver calls and takes the connections in turn: first the probe's,
    // then the write's. An empty host is not probed here, so one connection is expected. With the
    // default launch policy the library could put the peer off until received.get(), after both
    // driver calls.
    auto received = std::async(std::launch::async, [&] {
      std::vector<std::string> streams;
      for (int i = 0; i < (c.host.empty() ? 1 : 2); ++i) {
        auto conn = listener->Accept(Context::Background(), SteadyClock::now() + 10s);
        if (!conn) return streams;
        streams.push_back(ReadAll(*conn));
      }
      return streams;
    });
    if (!c.host.empty()) {
      auto probed = driver.Probe(Context::Background());
      EXPECT_TRUE(probed) << probed.error().Message();
    }
    const std::string payload = "\x1B@ receipt \x1D\x56\x42";
    auto written = driver.Write(Context::Background(), payload, {});
    EXPECT_TRUE(written) << written.error().Message();
    // Blocks until the peer has read its last stream to the end, which needs the driver to have
    // closed that connection. The streams are in the order of acceptance, so the comparisons below
    // also check that the probe's bytes and the job never share a connection.
    const auto streams = received.get();
    if (c.host.empty()) {
      EXPECT_EQ(streams, (std::vector<std::string>{payload}));
    } else {
      // The probe asked for the status; a peer that never answers is taken as a printer
      // without it.
      EXPECT_EQ(streams, (std::vector<std::string>{StatusRequest(1), payload}));
    }
  }
}

TEST(NetworkDriver, EmptyHostFailsTheProbeAndEmptyPayloadNeverConnects) {
  auto listener = Listen();
  // A blank host is an error for Probe, whereas Write in the test above takes an empty host as
  // this machine.
  EXPECT_EQ(NetworkDriver(" ", listener.port()).Probe(Context::Background()).error().Message(),
            "network printer host is missing");
  auto empty = NetworkDriver("127.0.0.1", listener.port()).Write(Context::Background(), "", {});
  EXPECT_EQ(empty.error().Message(), "empty print payload");
  EXPECT_TRUE(IsNothingSent(empty.error()));
  // The system completes loopback connections before anyone accepts them. Had either call above
  // dialled this port, its connection would already be queued and Accept would return it instead
  // of timing out.
  auto none = listener.Accept(Context::Background(), SteadyClock::now() + 100ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "i/o timeout");
}

TEST(NetworkDriver, RefusedAndUnresolvableHostsFailToConnect) {
  uint16_t closedPort;
  {
    // The listener lives just for this block. It reserves a free port, and once it is gone nobody
    // listens there, so a dial to that port is refused.
    auto listener = Listen();
    closedPort = listener.port();
  }
  // Just the start of the message is compared, because the text after it comes from the operating
  // system and differs between platforms.
  const std::string refused = fmt::format("connect printer: dial 127.0.0.1:{}: ", closedPort);
  NetworkDriver driver("127.0.0.1", closedPort, kShort);
  auto probed = driver.Probe(Context::Background());
  ASSERT_FALSE(probed);
  EXPECT_TRUE(StartsWith(probed.error().Message(), refused)) << probed.error().Message();
  EXPECT_TRUE(SystemCode(probed.error()).has_value());
  auto written = driver.Write(Context::Background(), "x", {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(StartsWith(written.error().Message(), refused)) << written.error().Message();
  // No connection, no byte sent: the job may print again.
  EXPECT_TRUE(IsNothingSent(written.error()));
  EXPECT_TRUE(SystemCode(written.error()).has_value());

  // A name that cannot resolve fails within the connection limit, whatever the resolver does.
  NetworkDriver unknown("no-such-printer.invalid", 0, kShort);
  // The bound is far looser than the 400 ms in kShort, so a busy test machine does not break it,
  // yet a lookup that hangs would. Names under .invalid are reserved and never resolve.
  const auto start = SteadyClock::now();
  auto lookup = unknown.Probe(Context::Background());
  ASSERT_FALSE(lookup);
  EXPECT_TRUE(StartsWith(lookup.error().Message(),
                         "connect printer: dial no-such-printer.invalid:9100: "))
      << lookup.error().Message();
  EXPECT_LT(SteadyClock::now() - start, 30s);

  // A host that already carries a port does not connect.
  auto doubled = NetworkDriver("127.0.0.1:9100", 0).Probe(Context::Background());
  ASSERT_FALSE(doubled);
  EXPECT_TRUE(StartsWith(doubled.error().Message(),
                         "connect printer: dial [127.0.0.1:9100]:9100: lookup 127.0.0.1:9100: "))
      << doubled.error().Message();
}

// A listener whose accept queue is full: further connection attempts get no answer.
struct SilentPrinter {
  Listener listener;
  // Kept open and never accepted, so that they go on filling the accept queue for as long as the
  // test needs the printer to be silent.
  std::vector<Conn> queued;
};

// Dials until one attempt gets no answer within 200 ms, which shows that the queue is full. A
// system may queue a little more than the backlog asks for, so the first dials can succeed. If all
// 16 are answered the result is empty and the calling test skips.
std::optional<SilentPrinter> MakeSilentPrinter() {
  SilentPrinter p{Listen("127.0.0.1:0", {.backlog = 0}), {}};
  for (int i = 0; i < 16; ++i) {
    auto conn = net::Dial(Context::Background(), p.listener.address(), SteadyClock::now() + 200ms);
    if (!conn) return p;
    p.queued.push_back(std::move(*conn));
  }
  return std::nullopt;
}

TEST(NetworkDriver, SilentPrinterHitsTheConnectionLimitOrTheCallersEnd) {
  auto silent = MakeSilentPrinter();
  if (!silent) GTEST_SKIP() << "this system answers every connection attempt";
  const std::string prefix = fmt::format("connect printer: dial {}: ", silent->listener.address());

  NetworkDriver driver("127.0.0.1", silent->listener.port(), kShort);
  auto probed = driver.Probe(Context::Background());
  ASSERT_FALSE(probed);
  EXPECT_EQ(probed.error().Message(), prefix + "i/o timeout");

  // The caller's context ends first: the attempt stops at once, with the context's error.
  NetworkDriver patient("127.0.0.1", silent->listener.port());
  // This driver has the default limits, much longer than the 100 ms after which the context is
  // cancelled. The error text therefore tells which of the two ended the dial: "context canceled"
  // here, "i/o timeout" above.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto written = patient.Write(ctx, "x", {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(), prefix + "context canceled");
  EXPECT_TRUE(IsCancelled(written.error()));

  // An already ended context does not dial at all.
  auto [expired, cancelExpired] = WithTimeout(Context::Background(), 0s);
  auto late = patient.Probe(expired);
  ASSERT_FALSE(late);
  EXPECT_TRUE(IsDeadlineExceeded(late.error()));
}

TEST(NetworkDriver, StalledPrinterFailsTheWriteAtTheDeadline) {
  auto listener = Listen("127.0.0.1:0", {.receiveBuffer = 4096});
  // Serves as storage only: the connection stays open and unread inside the promise until the test
  // ends. If it were closed, the write would fail for another reason than the deadline. Declared
  // before the thread, it is destroyed after the thread has been joined.
  std::promise<Conn> accepted;
  std::jthread printer([&] {
    auto conn = listener.Accept(Context::Background(), SteadyClock::now() + 10s);
    if (conn) accepted.set_value(std::move(*conn));
  });
  NetworkDriver driver("127.0.0.1", listener.port(), kShort);
  const auto start = SteadyClock::now();
  auto written = driver.Write(Context::Background(), BigPayload(), {});
  ASSERT_FALSE(written);
  // A lower bound shows that the write really waited out its 400 ms instead of failing early for
  // some other reason.
  EXPECT_GE(SteadyClock::now() - start, kShort.ioDeadline);
  EXPECT_EQ(written.error().Message(),
            fmt::format("write printer: send to 127.0.0.1:{}: i/o timeout", listener.port()));
}

TEST(NetworkDriver, CancelledContextAbortsTheWrite) {
  auto listener = Listen("127.0.0.1:0", {.receiveBuffer = 4096});
  std::promise<void> acceptedSignal;
  std::optional<Conn> held;
  std::jthread printer([&] {
    auto conn = listener.Accept(Context::Background(), SteadyClock::now() + 10s);
    if (conn) held = std::move(*conn);
    // Signalled even when the accept failed, since the canceller waits for it without a limit and
    // would otherwise keep the test from ending.
    acceptedSignal.set_value();
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Waiting for the accept and then 50 ms more puts the cancellation in the middle of the sending.
  // Cancelled earlier, the call could end while dialling and give the "connect printer: dial"
  // message instead.
  std::jthread canceller([&, cancel = cancel] {
    acceptedSignal.get_future().wait();
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  auto written = NetworkDriver("127.0.0.1", listener.port()).Write(ctx, BigPayload(), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().Message(),
            fmt::format("write printer: send to 127.0.0.1:{}: context canceled", listener.port()));
  EXPECT_TRUE(IsCancelled(written.error()));
}

TEST(NetworkDriver, ResetAfterTheFirstBytesFailsTheWrite) {
  auto listener = Listen("127.0.0.1:0", {.receiveBuffer = 4096});
  std::jthread printer([&] {
    auto conn = listener.Accept(Context::Background(), SteadyClock::now() + 10s);
    if (!conn) return;
    char buf[16];
    (void)conn->Read(Context::Background(), buf, sizeof buf, SteadyClock::now() + 10s);
    // At most 16 of the 32 MiB have been read by now, so the driver is still sending when the
    // reset arrives and gets a system error, not a timeout.
    conn->Reset();
  });
  auto written = NetworkDriver("127.0.0.1", listener.port()).Write(Context::Background(), BigPayload(), {});
  ASSERT_FALSE(written);
  EXPECT_TRUE(StartsWith(written.error().Message(),
                         fmt::format("write printer: send to 127.0.0.1:{}: ", listener.port())))
      << written.error().Message();
  EXPECT_TRUE(SystemCode(written.error()).has_value());
  EXPECT_FALSE(IsNothingSent(written.error()));  // part of the job may be on paper
}

// A printer that answers each status request as scripted, and keeps everything it reads.
struct StatusPeer {
  // The thread starts in the constructor body, when the listener and the buffer already exist. The
  // parameter hides the member of the same name and is moved from, hence this->answers inside the
  // thread.
  explicit StatusPeer(std::vector<uint8_t> answers) : answers(std::move(answers)) {
    thread = std::jthread([this] {
      auto conn = listener.Accept(Context::Background(), SteadyClock::now() + 10s);
      if (!conn) return;
      char buf[4096];
      // Counts the answers sent, which also gives the offset of the next request, as a request is
      // three bytes long. With one answer sent and 7 bytes received, 7 >= 6 holds and bytes 3 and
      // 4 are checked, so the second answer goes out; the third waits for 9 bytes. Job bytes do
      // not match and get no answer.
      size_t answered = 0;
      for (;;) {
        auto n = conn->Read(Context::Background(), buf, sizeof buf, SteadyClock::now() + 10s);
        if (!n || *n == 0) break;
        received.append(buf, *n);
        // Answers go out only for complete requests, one at a time, as a printer does.
        while (answered < this->answers.size() && received.size() >= 3 * (answered + 1) &&
               received.compare(3 * answered, 2, "\x10\x04") == 0) {
          const char answer = static_cast<char>(this->answers[answered++]);
          (void)conn->SendAll(Context::Background(), std::string_view(&answer, 1), SteadyClock::now() + 10s);
        }
      }
    });
  }
  // Joining first makes it sound to read the buffer without a lock, as the thread is its sole
  // writer. Call it once, after the driver is done: a second join would throw.
  std::string Received() {
    thread.join();
    return received;
  }

  std::vector<uint8_t> answers;
  Listener listener = Listen();
  std::string received;
  // Declared last so that it is destroyed, and thereby joined, before the members its function
  // uses.
  std::jthread thread;
};

TEST(NetworkDriver, WriteAsksTheStatusBeforeTheFirstByteOfTheJob) {
  const std::string requests = StatusRequest(1) + StatusRequest(2) + StatusRequest(4);
  const std::string payload = "\x1B@ receipt \x1D\x56\x42";
  {
    StatusPeer ready({0x12, 0x12, 0x1E});  // paper near end: still prints
    auto written = NetworkDriver("127.0.0.1", ready.listener.port()).Write(Context::Background(), payload,
                                                                          {.askStatus = true});
    ASSERT_TRUE(written) << written.error().Message();
    // Comparing the whole stream checks the order too: the three requests come first and the job
    // follows with nothing in between.
    EXPECT_EQ(ready.Received(), requests + payload);
  }
  {
    // Expecting the full request string below means that all three questions are asked even when
    // the job is then turned down.
    StatusPeer empty({0x1A, 0x32, 0x72});
    auto written = NetworkDriver("127.0.0.1", empty.listener.port()).Write(Context::Background(), payload,
                                                                          {.askStatus = true});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().Message(), "printer is out of paper");
    EXPECT_TRUE(IsNothingSent(written.error()));
    EXPECT_EQ(empty.Received(), requests);  // not a byte of the job
  }
  {
    // Not told to ask: the job goes out as it is.
    StatusPeer unasked({});
    ASSERT_TRUE(NetworkDriver("127.0.0.1", unasked.listener.port()).Write(Context::Background(), payload, {}));
    EXPECT_EQ(unasked.Received(), payload);
  }
}

}  // namespace
}  // namespace calverin::printer
