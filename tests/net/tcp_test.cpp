#include "net/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace calverin::net {
namespace {

using namespace std::chrono_literals;

TEST(SplitHostPort, AcceptsBracketedLiteralsAndRejectsMalformedAddresses) {
  EXPECT_EQ(*SplitHostPort("[fe80::1]:9101"), (std::pair<std::string, uint16_t>{"fe80::1", 9101}));
  EXPECT_EQ(*SplitHostPort(":9100"), (std::pair<std::string, uint16_t>{"", 9100}));
  for (const char* bad : {"printer", "printer:", "printer:70000", "printer:9x", "fe80::1:9100",
                          "[fe80::1]", "[[::1]]:9100"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_EQ(SplitHostPort(std::string("a\0b:1", 5)).error().Message(),
            "address \"a\\x00b:1\": invalid host");
}

// A peer that takes the data, one that stops reading (with a receive buffer as small as a
// printer's) and one that resets after the first bytes, for jobs that fit in the sender's
// send buffer: only the first may end in success.
TEST(ConnFinishSending, SucceedsOnlyWhenThePeerAcknowledgedEveryByte) {
  if (!AcknowledgementObservable()) {
    GTEST_SKIP() << "this system does not report acknowledged bytes (SIO_TCP_INFO: "
                    "WSAEOPNOTSUPP under Wine 8)";
  }
  enum class Peer { kReads, kStalls, kResets };
  struct Case {
    const char* name;
    Peer peer;
    size_t size;
    std::string cause;  // empty: success
  } cases[] = {
      {"reads 50 KB", Peer::kReads, 50 << 10, ""},
      {"reads 1.1 MB", Peer::kReads, 1100 << 10, ""},
      {"stalls at 50 KB", Peer::kStalls, 50 << 10, "i/o timeout"},
      {"stalls at 1.1 MB", Peer::kStalls, 1100 << 10, "i/o timeout"},
      {"resets at 50 KB", Peer::kResets, 50 << 10, "reset"},
      {"resets at 1.1 MB", Peer::kResets, 1100 << 10, "reset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = Listener::Listen("127.0.0.1:0", {.receiveBuffer = 4096});
    ASSERT_TRUE(listener) << listener.error().Message();
    std::atomic<size_t> received{0};
    std::jthread peer([&] {
      auto conn = listener->Accept(Context::Background(), SteadyClock::now() + 10s);
      if (!conn) return;
      char buffer[4096];
      if (c.peer == Peer::kStalls) {
        std::this_thread::sleep_for(1500ms);
        return;
      }
      for (;;) {
        auto n = conn->Read(Context::Background(), buffer, sizeof buffer, SteadyClock::now() + 10s);
        if (!n || *n == 0) return;
        received += *n;
        if (c.peer == Peer::kResets) return conn->Reset();
      }
    });
    auto conn = Dial(Context::Background(), listener->address(), SteadyClock::now() + 5s);
    ASSERT_TRUE(conn) << conn.error().Message();
    const std::string payload(c.size, '\x55');
    const auto deadline = SteadyClock::now() + (c.cause.empty() ? 5000ms : 700ms);
    auto sent = conn->SendAll(Context::Background(), payload, deadline);
    auto finished = sent ? conn->FinishSending(Context::Background(), deadline)
                         : Status(Err(std::move(sent).error()));
    if (c.cause.empty()) {
      EXPECT_TRUE(finished) << finished.error().Message();
      peer.join();
      EXPECT_EQ(received.load(), c.size);
      continue;
    }
    ASSERT_FALSE(finished);
    // Whether the send buffer or the acknowledgement wait notices first depends on the
    // system's buffers; either way the failure names the cause.
    const std::string message = finished.error().Message();
    if (c.cause == "i/o timeout") {
      EXPECT_TRUE(message == "i/o timeout" ||
                  (message.ends_with(" bytes not acknowledged: i/o timeout") && !message.starts_with("0 ")))
          << message;
    } else {
      EXPECT_TRUE(SystemCode(finished.error()).has_value()) << message;
    }
  }
}

// The wait ends with the caller's context, not only at the deadline.
TEST(ConnFinishSending, CancelledContextEndsTheWait) {
  if (!AcknowledgementObservable()) {
    GTEST_SKIP() << "this system does not report acknowledged bytes (SIO_TCP_INFO: "
                    "WSAEOPNOTSUPP under Wine 8)";
  }
  auto listener = Listener::Listen("127.0.0.1:0", {.receiveBuffer = 4096});
  ASSERT_TRUE(listener) << listener.error().Message();
  std::optional<Conn> held;
  std::jthread peer([&] { if (auto c = listener->Accept(Context::Background(), SteadyClock::now() + 10s)) held = std::move(*c); });
  auto conn = Dial(Context::Background(), listener->address(), SteadyClock::now() + 5s);
  ASSERT_TRUE(conn) << conn.error().Message();
  peer.join();
  ASSERT_TRUE(conn->SendAll(Context::Background(), std::string(50 << 10, 'x'), kNoDeadline));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto finished = conn->FinishSending(ctx, kNoDeadline);
  ASSERT_FALSE(finished);
  EXPECT_TRUE(IsCancelled(finished.error()));
  EXPECT_TRUE(finished.error().Message().ends_with(" bytes not acknowledged: context canceled"))
      << finished.error().Message();
}

}  // namespace
}  // namespace calverin::net
