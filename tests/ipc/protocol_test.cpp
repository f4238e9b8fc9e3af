// The messages as they travel, and the dispatch from actions to controller calls.
#include "ipc/protocol.h"

#include <gtest/gtest.h>

#include "fake_controller.h"

namespace calverin::ipc {
namespace {

using testing::FakeController;

// A member with its empty or zero value leaves no key, so a bare action encodes to one key. The
// text ends with a newline, which belongs to the encoding and is compared here too.
TEST(ProtocolEncoding, RequestOmitsEmptyMembersAndEscapesMarkup) {
  EXPECT_EQ(EncodeRequest(Request{.action = "snapshot"}), "{\"action\":\"snapshot\"}\n");

  Request full{.action = "save_mappings", .pairingCode = "<a&b>", .printerID = 18446744073709551615u};
  full.mappings.push_back({.printerID = 5, .queueName = "EPSON TM", .updatedAt = "2026-01-02T03:04:05Z"});
  EXPECT_EQ(EncodeRequest(full),
            "{\"action\":\"save_mappings\",\"pairing_code\":\"\\u003ca\\u0026b\\u003e\","
            "\"printer_id\":18446744073709551615,\"mappings\":[{\"printer_id\":5,"
            "\"queue_name\":\"EPSON TM\",\"updated_at\":\"2026-01-02T03:04:05Z\"}]}\n");
}

// Unlike a request, a response writes snapshot and credentials even when both hold their defaults,
// while an empty error and an empty queue list are dropped.
TEST(ProtocolEncoding, ResponseAlwaysCarriesSnapshotAndEmptyCredentials) {
  const std::string ok = EncodeResponse(Response{.ok = true});
  auto value = json::Decode(ok);
  ASSERT_TRUE(value);
  // The keys are compared in the order they stand in the message. A container that sorted its
  // members would give credentials first and fail here.
  std::vector<std::string> keys;
  for (auto it = value->begin(); it != value->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "snapshot", "credentials"}));
  EXPECT_EQ(json::Encode((*value)["credentials"]),
            "{\"agent_id\":0,\"agent_token\":\"\",\"restaurant_id\":0,\"agent_name\":\"\"}");
  EXPECT_EQ(ok.back(), '\n');

  // A false ok is still written. The error then takes its place between ok and snapshot, and the
  // queues come last.
  Response refused{.ok = false, .error = "no", .queues = {"A", "B"}};
  auto refusedValue = json::Decode(EncodeResponse(refused));
  ASSERT_TRUE(refusedValue);
  keys.clear();
  for (auto it = refusedValue->begin(); it != refusedValue->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "error", "snapshot", "credentials", "queues"}));
}

// Member names match whatever their letter case, and a member with no counterpart in the struct,
// here "extra" with its list, does not make decoding fail.
TEST(ProtocolDecoding, MatchesNamesWithoutCaseAndIgnoresUnknownMembers) {
  auto value = json::Decode(R"({"ACTION":"pair","Pairing_Code":"123456","extra":[1],"printer_id":9})");
  ASSERT_TRUE(value);
  // The text has no mappings, so that list keeps its default and the request equals one built from
  // three fields.
  Request request;
  ASSERT_TRUE(FromJson(*value, request));
  EXPECT_EQ(request, (Request{.action = "pair", .pairingCode = "123456", .printerID = 9}));

  Response response;
  auto answer = json::Decode(R"({"OK":true,"Queues":["Q1"],"snapshot":{"paired":true},"credentials":{"agent_token":"x"}})");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(FromJson(*answer, response));
  EXPECT_TRUE(response.ok);
  EXPECT_TRUE(response.snapshot.paired);
  EXPECT_EQ(response.queues, std::vector<std::string>{"Q1"});
}

// Each text is valid JSON, so the refusal has to come from FromJson and not from the parser. The
// cases cover a wrong scalar type, a negative id, an object in place of a list, a bad member
// inside a list element, and a top level that is no object.
TEST(ProtocolDecoding, RefusesWrongTypes) {
  for (const char* text : {R"({"action":5})", R"({"action":"test_print","printer_id":"7"})",
                           R"({"action":"test_print","printer_id":-1})", R"({"mappings":{}})",
                           R"({"mappings":[{"printer_id":"x"}]})", R"([1,2])", R"("snapshot")"}) {
    auto value = json::Decode(text);
    ASSERT_TRUE(value) << text;
    Request request;
    EXPECT_FALSE(FromJson(*value, request)) << text;
  }
}

// The limit counts bytes, not characters. No error at all gives an empty string, so the result can
// go straight into a response.
TEST(SanitizeResponseError, CutsAtThreeHundredBytesOnACharacterBoundary) {
  EXPECT_EQ(internal::sanitizeResponseError(std::nullopt), "");
  EXPECT_EQ(internal::sanitizeResponseError(Error("short")), "short");
  EXPECT_EQ(internal::sanitizeResponseError(Error(std::string(1000, 'x'))), std::string(300, 'x'));
  // Exactly 300 bytes is still within the limit and passes unchanged.
  EXPECT_EQ(internal::sanitizeResponseError(Error(std::string(300, 'y'))), std::string(300, 'y'));
  // 299 bytes, then a three-byte character that would be split: it is left out whole.
  const std::string split = std::string(299, 'z') + "\xE4\xB8\xAD" + "tail";
  EXPECT_EQ(internal::sanitizeResponseError(Error(split)), std::string(299, 'z'));
}

// Each action's controller calls in order, and what the response carries.
TEST(Handle, DispatchesEveryActionExactly) {
  // One action with the state it meets. A null arrange leaves the fake controller as constructed,
  // and emptySnapshot is looked at before detectedSnapshot.
  struct Case {
    std::string name;
    Request request;
    std::function<void(FakeController&)> arrange;
    std::vector<std::string> calls;
    bool ok;
    std::string error;
    bool detectedSnapshot;  // the snapshot of DetectPrinters (else of Snapshot, or empty)
    bool emptySnapshot;
  };
  // Action names are matched with their exact case, and an unsupported one reaches no controller
  // method. A refused pair, unpair or test print is still followed by Snapshot, and failed
  // mappings by DetectPrinters, so the error travels together with the current state. Listing
  // queues asks for no snapshot, whether it succeeds or fails.
  const std::vector<Case> cases = {
      {"snapshot", {.action = "snapshot"}, nullptr, {"Snapshot"}, true, "", false, false},
      {"wrong case", {.action = "Snapshot"}, nullptr, {}, false, "unsupported local control action", false, true},
      {"unknown", {.action = "reboot"}, nullptr, {}, false, "unsupported local control action", false, true},
      {"empty", {}, nullptr, {}, false, "unsupported local control action", false, true},
      {"pair", {.action = "pair", .pairingCode = "4711"}, nullptr, {"Pair 4711", "Snapshot"}, true, "", false, false},
      {"pair refused",
       {.action = "pair", .pairingCode = "bad"},
       [](FakeController& c) { c.pairError = Error("pairing code is invalid"); },
       {"Pair bad", "Snapshot"}, false, "pairing code is invalid", false, false},
      {"unpair refused",
       {.action = "unpair"},
       [](FakeController& c) { c.unpairError = Error("printing or unresolved print tasks must finish before unpairing"); },
       {"Unpair", "Snapshot"}, false, "printing or unresolved print tasks must finish before unpairing", false, false},
      {"detect", {.action = "detect"}, nullptr, {"DetectPrinters"}, true, "", true, false},
      {"test print", {.action = "test_print", .printerID = 7}, nullptr, {"TestPrint 7", "Snapshot"}, true, "", false, false},
      {"test print fails",
       {.action = "test_print", .printerID = 8},
       [](FakeController& c) { c.testPrintError = Error("printer is not configured"); },
       {"TestPrint 8", "Snapshot"}, false, "printer is not configured", false, false},
      {"list queues", {.action = "list_queues"}, [](FakeController& c) { c.queues = {"A", "B"}; },
       {"ListUSBQueues"}, true, "", false, true},
      {"list queues fails", {.action = "list_queues"},
       [](FakeController& c) { c.queuesError = Error("spooler is not available"); },
       {"ListUSBQueues"}, false, "spooler is not available", false, true},
      {"save mappings", {.action = "save_mappings", .mappings = {{.printerID = 1, .queueName = "Q"}}},
       nullptr, {"SetUSBMappings 1", "DetectPrinters"}, true, "", true, false},
      {"save mappings fails", {.action = "save_mappings"},
       [](FakeController& c) { c.mappingsError = Error("write usb-mappings.bin: disk full"); },
       {"SetUSBMappings 0", "DetectPrinters"}, false, "write usb-mappings.bin: disk full", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case keeps recorded calls and arranged errors from reaching the
    // next one.
    FakeController controller;
    if (c.arrange) c.arrange(controller);
    // The dispatcher is called directly, without a server or a pipe, so only the choice of calls
    // and the filling of the response are tested.
    const Response response = internal::handle(Context::Background(), controller, c.request);
    EXPECT_EQ(controller.Calls(), c.calls);
    EXPECT_EQ(response.ok, c.ok);
    EXPECT_EQ(response.error, c.error);
    // Nothing fetched a snapshot in these cases, so the response must hold a default one.
    if (c.emptySnapshot) {
      EXPECT_EQ(response.snapshot, model::ServiceSnapshot{});
    } else if (c.detectedSnapshot) {
      // The snapshot is the one DetectPrinters returned. The call list above proves that no
      // separate Snapshot call was made for it.
      EXPECT_EQ(response.snapshot, controller.detected);
    } else {
      EXPECT_EQ(response.snapshot, controller.current);
    }
  }
}

TEST(Handle, ListQueuesFillsQueuesAndPairKeepsCredentialsInside) {
  FakeController controller;
  controller.queues = {"EPSON TM-T20", "Kitchen"};
  Response queues = internal::handle(Context::Background(), controller, {.action = "list_queues"});
  EXPECT_EQ(queues.queues, controller.queues);

  Response paired = internal::handle(Context::Background(), controller, {.action = "pair", .pairingCode = "1"});
  EXPECT_TRUE(paired.snapshot.paired);
  // The encoded response has a credentials object even after pairing, so the whole text is
  // searched for the token instead of one member.
  EXPECT_EQ(EncodeResponse(paired).find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace calverin::ipc
