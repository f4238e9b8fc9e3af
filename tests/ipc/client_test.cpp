// The client against a missing service and against a scripted peer that answers whatever
// the test wants (or nothing at all).
#include "ipc/client.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_controller.h"
#include "ipc_test_support.h"

namespace calverin::ipc {
namespace {

using namespace std::chrono_literals;
using testing::UniquePipeName;

// Accepts one connection, reads the request (unless told not to), then writes `answer`
// (unless it is empty, in which case it waits for the connection to end) and hangs up.
class ScriptedPeer {
 public:
  // The listener exists before the constructor returns, so a test may dial name() at once, even if
  // the thread has not reached Accept yet. If Listen fails, the test is marked failed and no
  // thread is started, which the destructor allows for.
  explicit ScriptedPeer(std::string answer, bool readRequest = true)
      : name_(UniquePipeName()), answer_(std::move(answer)), readRequest_(readRequest) {
    auto listener = PipeListener::Listen(name_);
    EXPECT_TRUE(listener) << listener.error().Message();
    if (!listener) return;
    listener_ = std::move(*listener);
    thread_ = std::thread([this] { run(); });
  }
  // Cancelling comes first because run() may be blocked in Accept or Read on this context, and the
  // join would wait for it. The join must come before the members go away, since the thread uses
  // them.
  ~ScriptedPeer() {
    scope_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& name() const { return name_; }
  // Call it at most once per peer: a promise hands out its future a single time and throws on the
  // second try. The future becomes ready only when the peer reads requests.
  std::future<std::string> request() { return received_.get_future(); }

 private:
  void run() {
    auto conn = listener_.Accept(scope_.ctx);
    if (!conn) return;
    // Counted from the accepted connection, so time spent waiting for a client does not shorten
    // it; the read and the write share it.
    const auto deadline = SteadyClock::now() + 20s;
    if (!readRequest_) {
      (void)conn->Write(scope_.ctx, answer_, deadline);
      return;
    }
    auto value = json::ReadValue(
        [&](char* b, size_t n) { return conn->Read(scope_.ctx, b, n, deadline); }, kMaxRequestBytes);
    // Set before any answer is written, so a test can learn that the request arrived while the
    // client is still waiting. A failed read delivers its error text instead, so get() does not
    // hang on it.
    received_.set_value(value ? json::Encode(*value) : value.error().Message());
    // Returning here would destroy conn and show the client an end of stream. The one-byte read
    // keeps the connection open until the client leaves, the peer is destroyed or the deadline
    // passes.
    if (answer_.empty()) {
      char byte;
      (void)conn->Read(scope_.ctx, &byte, 1, deadline);
      return;
    }
    (void)conn->Write(scope_.ctx, answer_, deadline);
  }

  std::string name_;
  std::string answer_;
  bool readRequest_;
  PipeListener listener_;
  ContextWithCancel scope_ = WithCancel(Context::Background());
  std::promise<std::string> received_;
  std::thread thread_;
};

CallResult CallWithin(const std::string& name, const Request& request, std::chrono::milliseconds d = 20s) {
  ContextWithCancel scope = WithTimeout(Context::Background(), d);
  return PipeClient(name).Call(scope.ctx, request);
}

TEST(PipeClient, ServiceNotRunningFailsAtOnceWithNotFound) {
  const auto start = SteadyClock::now();
  CallResult result = CallWithin(UniquePipeName(), {.action = "snapshot"}, 10s);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(IsPipeNotFound(*result.error)) << result.error->Message();
  // 2 is the "file not found" code on both platforms: ERROR_FILE_NOT_FOUND on Windows, ENOENT on
  // Linux.
  EXPECT_EQ(SystemCode(*result.error), 2);
  EXPECT_FALSE(IsDeadlineExceeded(*result.error));
  EXPECT_FALSE(IsServiceRefusal(*result.error));
  EXPECT_EQ(result.response, Response{});
  // Staying under the context's own 10s shows that the call did not simply wait for its time to
  // run out.
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST(PipeClient, SendsOneLineAndReadsTheAnswer) {
  ScriptedPeer peer(R"({"ok":true,"snapshot":{"paired":true,"agent_name":"Till"},"credentials":{},"queues":["A"]})"
                    "\n");
  auto request = peer.request();
  CallResult result = CallWithin(peer.name(), {.action = "pair", .pairingCode = "12<34"});
  ASSERT_TRUE(result.ok()) << result.error->Message();
  EXPECT_TRUE(result.response.snapshot.paired);
  EXPECT_EQ(result.response.snapshot.agentName, "Till");
  EXPECT_EQ(result.response.queues, std::vector<std::string>{"A"});
  // The peer parses the request and encodes it again, so this compares the content, not the raw
  // bytes on the wire. Fields the test left unset, such as the printer, must not appear.
  EXPECT_EQ(request.get(), R"({"action":"pair","pairing_code":"12\u003c34"})");
}

TEST(PipeClient, RefusalsCarryTheServiceTextAndItsSnapshot) {
  // A missing and an empty "error" both lead to the fallback text, while a text from the service
  // is kept as it is. None of the answers ends in a newline, so the client must also accept one
  // that is ended by the hang-up.
  struct Case {
    std::string answer;
    std::string message;
  } cases[] = {
      {R"({"ok":false,"snapshot":{"paired":true}})", "Calverin Print Agent service rejected the request"},
      {R"({"ok":false,"error":"","snapshot":{"paired":true}})", "Calverin Print Agent service rejected the request"},
      {R"({"ok":false,"error":"printer is not configured","snapshot":{"paired":true}})", "printer is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    ScriptedPeer peer(c.answer);
    CallResult result = CallWithin(peer.name(), {.action = "test_print", .printerID = 4});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error->Message(), c.message);
    EXPECT_TRUE(IsServiceRefusal(*result.error));
    // The response carries the final text too, even where the answer had no "error" field.
    EXPECT_EQ(result.response.error, c.message);
    EXPECT_TRUE(result.response.snapshot.paired);
  }
}

TEST(PipeClient, UnusableAnswersFailWithAnEmptyResponse) {
  // Valid JSON whose only fault is its length: 20 characters before the filler and 2 after it make
  // kMaxResponseBytes + 22.
  const std::string oversized = R"({"ok":true,"error":")" + std::string(kMaxResponseBytes, 'x') + "\"}";
  // The last case has a good "ok" and fails only inside the snapshot, so it catches a half-decoded
  // response being handed out.
  const std::string cases[] = {
      oversized,
      "not json at all\n",
      R"({"ok":"yes"})",
      R"({"ok":true,"snapshot":{"paired":"no"}})",
  };
  for (const auto& answer : cases) {
    // Cut to 40 characters, or the oversized answer would flood the failure output.
    SCOPED_TRACE(answer.substr(0, 40));
    ScriptedPeer peer(answer);
    CallResult result = CallWithin(peer.name(), {.action = "snapshot"});
    ASSERT_FALSE(result.ok());
    EXPECT_FALSE(IsServiceRefusal(*result.error));
    EXPECT_EQ(result.response, Response{});
  }
}

TEST(PipeClient, PeerThatHangsUpWithoutAnswerIsAnError) {
  // A peer that reads the request and closes at once.
  ScriptedPeer peer("\n");
  // The lone newline matters: an empty answer would make the peer hold the connection open instead
  // of closing it. The client gets whitespace and then the end, never a JSON value.
  CallResult result = CallWithin(peer.name(), {.action = "snapshot"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.response, Response{});
}

// A server that refuses before taking the request (busy) closes while the client still
// writes: the client reads the refusal all the same.
TEST(PipeClient, AnswerSentBeforeTheRequestWasTakenIsStillRead) {
  ScriptedPeer busy("{\"ok\":false,\"error\":\"local control server is busy\"}\n", /*readRequest=*/false);
  // 1 << 20 makes a code of 1,048,576 digits, which keeps the client writing to a peer that never
  // reads.
  CallResult result = CallWithin(busy.name(), {.action = "pair", .pairingCode = std::string(1 << 20, '7')});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->Message(), "local control server is busy");
  EXPECT_TRUE(IsServiceRefusal(*result.error));
}

TEST(PipeClient, EndedContextWinsOverTheBrokenRead) {
  {
    ScriptedPeer silent("");
    ContextWithCancel scope = WithCancel(Context::Background());
    // Call blocks, so it runs on its own thread while this one cancels. The future is declared
    // after the peer and the scope that the lambda refers to, so its destructor waits for the call
    // before either is gone.
    auto call = std::async(std::launch::async, [&] { return PipeClient(silent.name()).Call(scope.ctx, {.action = "snapshot"}); });
    // Once the peer has the whole request, the cancel meets a client that is waiting for its
    // answer, not one still connecting.
    ASSERT_EQ(silent.request().wait_for(20s), std::future_status::ready);
    scope.cancel();
    CallResult result = call.get();
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(IsCancelled(*result.error)) << result.error->Message();
    EXPECT_EQ(result.error->Message(), "context canceled");
    EXPECT_EQ(result.response, Response{});
  }
  {
    ScriptedPeer silent("");
    // 300ms is far below the peer's 20s, so it is the client's deadline that ends the exchange.
    CallResult result = CallWithin(silent.name(), {.action = "snapshot"}, 300ms);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(IsDeadlineExceeded(*result.error)) << result.error->Message();
  }
}

TEST(PipeClient, DefaultPipeName) {
  // Nothing here serves the default name (a running service would answer instead).
  CallResult result = CallWithin("", {.action = "snapshot"}, 2s);
  if (result.ok()) GTEST_SKIP() << "a service answers on the default pipe";
#ifdef _WIN32
  EXPECT_NE(result.error->Message().find("CalverinPrintAgent"), std::string::npos) << result.error->Message();
#else
  // The socket file in the service's runtime directory, which no other account can create.
  EXPECT_EQ(result.error->Message(), fmt::format("connect {}: No such file or directory", kDefaultSocketPath));
#endif
}

// On every platform: a server outside the trusted accounts gets nothing, and the error
// says why (the exact Linux text is in peer_posix_test.cpp).
TEST(PipeClient, UntrustedServerIsRefusedBeforeTheRequestIsSent) {
  testing::FakeController controller;
  testing::RunningServer server(controller);
  // Drops whatever the server's start may have recorded, so the final check sees only the calls
  // made below.
  controller.ClearCalls();
  const ContextWithCancel scope = WithTimeout(Context::Background(), 5s);
  auto call = PipeClient(server.name(), {.accounts = {"no such account"}})
                  .Call(scope.ctx, {.action = "pair", .pairingCode = "483920"});
  ASSERT_FALSE(call.ok());
  EXPECT_NE(call.error->Message().find(std::string(kUntrustedServerMessage)), std::string::npos)
      << call.error->Message();
  // The same server answers a client with the default trust, so the refusal above came from the
  // account list and not from a broken server.
  EXPECT_TRUE(PipeClient(server.name()).Call(scope.ctx, {.action = "snapshot"}).ok());
  // Had the refused request got through, "Pair 483920" would stand in this list as well.
  EXPECT_EQ(controller.Calls(), (std::vector<std::string>{"Snapshot"}));
}

}  // namespace
}  // namespace calverin::ipc
