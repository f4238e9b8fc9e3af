// The server over the real pipe (or socket): answers, bad requests, slow and silent
// clients, many clients at once, and shutdown.
#include "ipc/server.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "fake_controller.h"
#include "fakes/fake_logger.h"
#include "ipc/client.h"
#include "ipc_test_support.h"

namespace calverin::ipc {
namespace {

using namespace std::chrono_literals;
using testing::FakeController;
using testing::RawExchange;
using testing::RunningServer;
using testing::UniquePipeName;

// Drives a Server from outside through its real endpoint. RunningServer runs Serve on a thread of
// its own, and the tests reach it with PipeClient through CallWithin, or with raw bytes through
// RawExchange, whose reply ParseAnswer checks and decodes. The FakeController behind the server
// supplies results and records calls, and its hook lets a test delay or hold a request. Tests that
// compare the call log clear it once the server is up, so that it covers just their own requests.
// Short limits passed in ServerOptions let the deadline and overload tests finish quickly.
CallResult CallWithin(const std::string& name, const Request& request, std::chrono::milliseconds d = 20s) {
  ContextWithCancel scope = WithTimeout(Context::Background(), d);
  return PipeClient(name).Call(scope.ctx, request);
}

// Reports problems with EXPECT and returns an empty value when there is nothing to decode, because
// the fatal ASSERT macros work only in functions returning void. The caller then carries on with
// its own checks.
json::Value ParseAnswer(const std::optional<std::string>& raw) {
  EXPECT_TRUE(raw.has_value());
  if (!raw) return {};
  EXPECT_FALSE(raw->empty());
  EXPECT_EQ(raw->back(), '\n');
  auto value = json::Decode(*raw);
  EXPECT_TRUE(value) << *raw;
  return value ? *value : json::Value{};
}

TEST(Server, SnapshotAnswerOnTheWire) {
  // Declared before the server, here and in the other tests, so that it is destroyed after it: the
  // server's destructor stops and joins the thread that calls into the controller.
  FakeController controller;
  controller.current.agentName = "Bar <1> & co";
  RunningServer server(controller);
  const auto raw = RawExchange(server.name(), "{\"action\":\"snapshot\"}\n");
  const json::Value answer = ParseAnswer(raw);
  EXPECT_EQ(answer["ok"], true);
  // Members with nothing to say are left out of the object altogether, unlike credentials, which
  // is written with zero and empty values.
  EXPECT_FALSE(answer.contains("error"));
  EXPECT_FALSE(answer.contains("queues"));
  EXPECT_EQ(answer["snapshot"]["agent_name"], "Bar <1> & co");
  EXPECT_EQ(json::Encode(answer["credentials"]),
            "{\"agent_id\":0,\"agent_token\":\"\",\"restaurant_id\":0,\"agent_name\":\"\"}");
  // The markup characters travel escaped.
  EXPECT_NE(raw->find("Bar \\u003c1\\u003e \\u0026 co"), std::string::npos);
}

TEST(Server, AnswersEveryActionThroughTheClient) {
  FakeController controller;
  controller.queues = {"EPSON", "Kitchen"};
  controller.mappingsError = Error("write usb-mappings.bin: disk full");
  RunningServer server(controller);
  // Starting the server involves dialing it, so the log is cleared before the first request whose
  // calls are compared below.
  controller.ClearCalls();

  auto snapshot = CallWithin(server.name(), {.action = "snapshot"});
  ASSERT_TRUE(snapshot.ok()) << snapshot.error->Message();
  EXPECT_EQ(snapshot.response.snapshot, controller.current);

  auto wrongCase = CallWithin(server.name(), {.action = "Snapshot"});
  ASSERT_FALSE(wrongCase.ok());
  EXPECT_EQ(wrongCase.error->Message(), "unsupported local control action");

  auto paired = CallWithin(server.name(), {.action = "pair", .pairingCode = "246810"});
  ASSERT_TRUE(paired.ok()) << paired.error->Message();
  EXPECT_TRUE(paired.response.snapshot.paired);

  auto saved = CallWithin(server.name(), {.action = "save_mappings",
                                          .mappings = {{.printerID = 7, .queueName = "EPSON"}}});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error->Message(), "write usb-mappings.bin: disk full");
  // A refused action still delivers its response: the snapshot taken by DetectPrinters after the
  // failed save arrives together with the error.
  EXPECT_EQ(saved.response.snapshot, controller.detected);

  auto queues = CallWithin(server.name(), {.action = "list_queues"});
  ASSERT_TRUE(queues.ok());
  EXPECT_EQ(queues.response.queues, controller.queues);
  EXPECT_EQ(queues.response.snapshot, model::ServiceSnapshot{});

  // Five requests make six controller calls: one for snapshot, none for the wrongly cased action,
  // two each for pair and save_mappings, and one for list_queues.
  EXPECT_EQ(controller.Calls(),
            (std::vector<std::string>{"Snapshot", "Pair 246810", "Snapshot", "SetUSBMappings 1",
                                      "DetectPrinters", "ListUSBQueues"}));
}

TEST(Server, LongErrorReachesTheClientCutToThreeHundredBytes) {
  FakeController controller;
  controller.testPrintError = Error(std::string(1000, 'e'));
  RunningServer server(controller);
  auto result = CallWithin(server.name(), {.action = "test_print", .printerID = 7});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->Message(), std::string(300, 'e'));
  // The error of the call and the member of the response hold the same text, so the client adds
  // nothing to the server's message.
  EXPECT_EQ(result.response.error, std::string(300, 'e'));
}

TEST(Server, BadRequestsGetTheFixedAnswer) {
  FakeController controller;
  RunningServer server(controller);
  controller.ClearCalls();
  // Text that does not parse, JSON of the wrong type and an oversized request all get the same
  // answer. The last one is well formed and is refused for its size: its pairing code alone is 200
  // * 1024 = 204800 bytes.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "hello there\n"},
      {"broken JSON", "{\"action\":}\n"},
      {"wrong-typed action", "{\"action\":5}\n"},
      {"wrong-typed printer id", "{\"action\":\"test_print\",\"printer_id\":\"7\"}\n"},
      {"wrong-typed mappings", "{\"action\":\"save_mappings\",\"mappings\":{\"a\":1}}\n"},
      {"not an object", "[\"snapshot\"]\n"},
      {"200 KiB", "{\"action\":\"pair\",\"pairing_code\":\"" + std::string(200 * 1024, 'x') + "\"}\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const json::Value answer = ParseAnswer(RawExchange(server.name(), bytes));
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error"], "invalid local control request");
    EXPECT_TRUE(answer["snapshot"].is_object());
    EXPECT_EQ(answer["snapshot"]["paired"], false);
  }
  // A request cut off by the client's going away is dropped without a controller call.
  {
    auto conn = DialPipe(Context::Background(), server.name());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(Context::Background(), "{\"action\":\"snap", SteadyClock::now() + 10s));
  }
  // Checked before the relaxed request below, which does reach the controller.
  EXPECT_TRUE(controller.Calls().empty());

  // Names match without regard to case, and what follows the value is ignored.
  const json::Value relaxed = ParseAnswer(RawExchange(server.name(), "{\"ACTION\":\"snapshot\"} trailing junk"));
  // The text holds no newline, so this also shows that a request counts as complete once its JSON
  // value closes.
  EXPECT_EQ(relaxed["ok"], true);
}

TEST(Server, RequestJustUnderTheCapIsServed) {
  FakeController controller;
  RunningServer server(controller);
  const std::string prefix = "{\"action\":\"pair\",\"pairing_code\":\"";
  // The 2 stands for the closing quote and brace, which makes the whole request exactly
  // kMaxRequestBytes long. It is sent without a newline, which would add one byte more.
  const std::string code(kMaxRequestBytes - prefix.size() - 2, 'c');
  const json::Value answer = ParseAnswer(RawExchange(server.name(), prefix + code + "\"}"));
  EXPECT_EQ(answer["ok"], true);
}

TEST(Server, SilentAndTricklingClientsAreCutOffAtTheDeadline) {
  FakeController controller;
  RunningServer server(controller, ServerOptions{.connectionDeadline = 300ms});

  // Connects and sends nothing: the fixed answer is attempted, then the connection closes.
  const json::Value silent = ParseAnswer(RawExchange(server.name(), ""));
  EXPECT_EQ(silent["error"], "invalid local control request");

  // A request trickled byte by byte, slower than the deadline allows.
  auto conn = DialPipe(Context::Background(), server.name());
  ASSERT_TRUE(conn);
  std::atomic<bool> stop{false};
  // The closing brace is the 21st byte, so with 100 ms after each byte it would go out after about
  // 2 s, far beyond the 300 ms deadline. Each single pause is shorter than the deadline, so a
  // limit that restarted with every byte would not cut this client off.
  std::thread trickle([&] {
    const std::string request = "{\"action\":\"snapshot\"}\n";
    for (char c : request) {
      // A failed write is the expected end here: the server has hung up, and the thread simply
      // returns.
      if (stop || !conn->Write(Context::Background(), std::string_view(&c, 1), SteadyClock::now() + 5s)) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::string answer;
  char buffer[4096];
  for (;;) {
    auto n = conn->Read(Context::Background(), buffer, sizeof buffer, SteadyClock::now() + 20s);
    if (!n || *n == 0) break;
    answer.append(buffer, *n);
  }
  // The thread uses conn and stop by reference, so it must be joined before they go out of scope.
  // Setting stop first spares it the remaining bytes.
  stop = true;
  trickle.join();
  EXPECT_EQ(ParseAnswer(answer)["error"], "invalid local control request");
}

TEST(Server, RequestContextEndsAfterTheRequestTimeout) {
  FakeController controller;
  controller.hook = [](const Context& ctx) {
    (void)ctx.Sleep(60s);
    return ctx.Check();
  };
  // The 200 ms limit lies far below the client's 20 s, so the deadline error checked below is the
  // server's, sent back as an ordinary answer.
  RunningServer server(controller, ServerOptions{.requestTimeout = 200ms});
  auto result = CallWithin(server.name(), {.action = "unpair"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error->Message(), "context deadline exceeded");
  // The snapshot for the answer is still requested after the action itself has run out of time.
  EXPECT_EQ(controller.Calls().back(), "Snapshot");
}

TEST(Server, ManySimultaneousConnectionsAreAllAnswered) {
  FakeController controller;
  RunningServer server(controller);
  constexpr int kClients = 200;
  std::vector<std::future<CallResult>> calls;
  calls.reserve(kClients);
  // Each client holds its connection open a moment before the answer comes, so they overlap.
  controller.hook = [](const Context&) {
    std::this_thread::sleep_for(20ms);
    return OkStatus();
  };
  for (int i = 0; i < kClients; ++i) {
    // std::launch::async gives each call a thread of its own. The default policy may defer calls
    // until get(), which would run them one after another without any overlap.
    calls.push_back(std::async(std::launch::async, [&] {
      return CallWithin(server.name(), {.action = "detect"}, 60s);
    }));
  }
  int answered = 0;
  for (auto& call : calls) {
    CallResult result = call.get();
    if (result.ok()) {
      ++answered;
    } else {
      // Recorded without leaving the loop, so the remaining results are still collected and every
      // failing client is reported.
      ADD_FAILURE() << result.error->Message();
    }
  }
  EXPECT_EQ(answered, kClients);
}

// More clients at once than the server has room for: each one gets its answer or the busy
// refusal, none waits out its deadline, and every request the controller took is answered.
TEST(Server, BurstOverTheCapIsAnsweredOrRefusedCleanly) {
  FakeController controller;
  // Slots free up more slowly than the acceptor waits for one.
  controller.hook = [](const Context&) {
    std::this_thread::sleep_for(300ms);
    return OkStatus();
  };
  auto logger = std::make_shared<calverin::testing::FakeLogger>();
  // Four connections fill the server and each detect call is held for 300 ms, while a newcomer
  // waits just 50 ms for a slot. With 24 clients arriving together, some have to be refused.
  RunningServer server(controller, ServerOptions{.workers = 2, .maxConnections = 4, .busyWait = 50ms, .logger = logger});
  controller.ClearCalls();
  constexpr int kClients = 24;
  constexpr auto kDeadline = 15s;
  const auto start = SteadyClock::now();
  std::vector<std::future<CallResult>> calls;
  for (int i = 0; i < kClients; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return CallWithin(server.name(), {.action = "detect"}, kDeadline);
    }));
  }
  int answered = 0;
  int refused = 0;
  for (auto& call : calls) {
    CallResult result = call.get();
    // Two outcomes are acceptable: an answer, or the busy message recognised as a refusal by the
    // service. A timeout or a broken connection lands in the last branch and fails the test.
    if (result.ok()) {
      ++answered;
    } else if (result.error->Message() == kServerBusyMessage && IsServiceRefusal(*result.error)) {
      ++refused;
    } else {
      ADD_FAILURE() << result.error->Message();
    }
  }
  // Half the deadline is 7.5 s, so passing means that no client sat waiting until its own time ran
  // out.
  EXPECT_LT(SteadyClock::now() - start, kDeadline / 2);
  EXPECT_EQ(answered + refused, kClients);
  EXPECT_GE(answered, 4);
  EXPECT_GE(refused, 1);
  // An answered detect makes one controller call and a refused one makes none. A request that was
  // taken but lost its answer would make the log longer than the count.
  EXPECT_EQ(controller.Calls().size(), static_cast<size_t>(answered));
  // Every refusal leaves a line for whoever looks into it.
  auto logged = logger->Find(LogLevel::kWarn, "refuse local control connection");
  // The line follows the answer a moment later.
  for (int i = 0; i < 2000 && logged.size() < static_cast<size_t>(refused); ++i) {
    // The polling is bounded: 2000 rounds of 5 ms give the log lines about 10 s to appear.
    std::this_thread::sleep_for(5ms);
    logged = logger->Find(LogLevel::kWarn, "refuse local control connection");
  }
  ASSERT_EQ(logged.size(), static_cast<size_t>(refused));
  EXPECT_EQ(logged[0].attrs.at("error"), "local control server is busy");
  // Once the burst is over the server answers as before.
  EXPECT_TRUE(CallWithin(server.name(), {.action = "snapshot"}).ok());
}

TEST(Server, ShutdownClosesOpenConnectionsAndAbortsRequests) {
  FakeController controller;
  std::promise<void> entered;
  std::atomic<bool> once{false};
  controller.hook = [&](const Context& ctx) {
    // Setting a promise twice throws, and the hook may run more than once, so exchange lets just
    // the first call signal.
    if (!once.exchange(true)) entered.set_value();
    ctx.Wait();
    return ctx.Check();
  };
  auto server = std::make_unique<RunningServer>(controller);
  const std::string name = server->name();

  // One connection that never sends, one request held inside the controller.
  auto silent = DialPipe(Context::Background(), name);
  ASSERT_TRUE(silent);
  auto pending = std::async(std::launch::async, [&] { return CallWithin(name, {.action = "detect"}, 60s); });
  // Stop must meet a request that is already inside the controller. Without this wait the shutdown
  // could come before the request was even accepted, and the abort would go untested.
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);

  const auto start = SteadyClock::now();
  EXPECT_TRUE(server->Stop());
  // Well inside the 30-second connection deadline: the connections were closed, not timed out.
  EXPECT_LT(SteadyClock::now() - start, 20s);

  char byte;
  auto n = silent->Read(Context::Background(), &byte, 1, SteadyClock::now() + 10s);
  // Both a failed read and an end of stream count as closed; receiving a byte would not.
  EXPECT_TRUE(!n || *n == 0);
  CallResult held = pending.get();
  EXPECT_FALSE(held.ok());

  // The pipe is gone.
  auto after = CallWithin(name, {.action = "snapshot"}, 10s);
  ASSERT_FALSE(after.ok());
  // The error has to say that the name no longer exists; a timeout or a refusal would not prove
  // that the listener is gone.
  EXPECT_TRUE(IsPipeNotFound(*after.error)) << after.error->Message();
}

TEST(Server, ServeReturnsAtOnceForAnEndedContext) {
  FakeController controller;
  const std::string name = UniquePipeName();
  ContextWithCancel ended = WithCancel(Context::Background());
  ended.cancel();
  // Serve is called directly on the test's thread. RunningServer would keep dialing for 20 s for a
  // pipe that is not created here.
  Server idle(controller, name);
  EXPECT_TRUE(idle.Serve(ended.ctx));
  // Nothing was created.
  auto dial = DialPipe(Context::Background(), name);
  ASSERT_FALSE(dial);
  EXPECT_TRUE(IsPipeNotFound(dial.error())) << dial.error().Message();
}

TEST(Server, FailsOnANameAlreadyServed) {
  FakeController controller;
  const std::string name = UniquePipeName();
  RunningServer first(controller, {}, name);
  Server second(controller, name);
  // Bounds the test where the second server does get the name: Serve then runs until this context
  // ends instead of blocking for good.
  ContextWithCancel scope = WithTimeout(Context::Background(), 2s);
  auto taken = second.Serve(scope.ctx);
  if (taken && std::getenv("WINEPREFIX") != nullptr) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().Message().starts_with("listen")) << taken.error().Message();
  // The context is still live, so Serve failed on the name itself and did not merely run into the
  // 2 s limit.
  EXPECT_FALSE(scope.ctx.Done());
}

TEST(Server, DefaultNameWhenEmpty) {
  FakeController controller;
  // Serve is not called, so this checks just which name the constructor settles on.
  EXPECT_EQ(Server(controller).pipeName(), R"(\\.\pipe\CalverinPrintAgent)");
  EXPECT_EQ(Server(controller, "custom").pipeName(), "custom");
}

}  // namespace
}  // namespace calverin::ipc
