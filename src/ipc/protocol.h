// The local control protocol between the desktop program (or the terminal client) and the
// service: one connection, one JSON request, one JSON response, then the connection closes.
//
// Wire form: compact JSON followed by one line feed, written with the system's JSON writer
// (so <, > and & inside strings travel as \u003c, \u003e and \u0026). A reader decodes
// exactly one JSON value and ignores what follows; member names match without regard to
// letter case and unknown members are ignored.
//
// The agent's credentials never leave the service: every response carries an empty
// "credentials" record, and Response has no field that could fill it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "engine/controller.h"
#include "model/records.h"

namespace calverin::ipc {

// Both sides use this name when no other is configured. On Linux the default name is the
// socket file kDefaultSocketPath (see pipe.h for the other names).
inline constexpr std::string_view kDefaultPipeName = R"(\\.\pipe\CalverinPrintAgent)";
// The service's runtime directory (systemd's RuntimeDirectory=, made by the service itself in
// a console) and the control socket in it.
inline constexpr std::string_view kDefaultSocketPath = "/run/calverin-print-agent/control.sock";

// Outside input is bounded: a request the server reads, an answer the client reads.
inline constexpr size_t kMaxRequestBytes = 131072;
inline constexpr size_t kMaxResponseBytes = 524288;
// Error texts that leave the service are cut to this many bytes.
inline constexpr size_t kMaxErrorBytes = 300;

// The fixed texts of the protocol.
inline constexpr std::string_view kInvalidRequestMessage = "invalid local control request";
inline constexpr std::string_view kUnsupportedActionMessage = "unsupported local control action";

// Actions, matched exactly (case-sensitive).
inline constexpr std::string_view kActionSnapshot = "snapshot";
inline constexpr std::string_view kActionPair = "pair";
inline constexpr std::string_view kActionUnpair = "unpair";
inline constexpr std::string_view kActionDetect = "detect";
inline constexpr std::string_view kActionTestPrint = "test_print";
inline constexpr std::string_view kActionListQueues = "list_queues";
inline constexpr std::string_view kActionSaveMappings = "save_mappings";

struct Request {
  std::string action;                     // action
  std::string pairingCode;                // pairing_code, omitted when empty
  uint64_t printerID = 0;                 // printer_id, omitted when empty
  std::vector<model::USBMapping> mappings;  // mappings, omitted when empty
  bool operator==(const Request&) const = default;
};

struct Response {
  bool ok = false;                 // ok
  std::string error;               // error, omitted when empty
  model::ServiceSnapshot snapshot;  // snapshot, always (the empty snapshot when none)
  // "credentials" is always written as the empty Credentials record here.
  std::vector<std::string> queues;  // queues, omitted when empty
  bool operator==(const Response&) const = default;
};

json::Value ToJson(const Request& v);
json::Value ToJson(const Response& v);
// Accept an object (or null, which leaves `out` as it is); a member of the wrong type fails.
Status FromJson(const json::Value& j, Request& out);
Status FromJson(const json::Value& j, Response& out);

// The wire text of a message: compact JSON and one line feed.
std::string EncodeRequest(const Request& request);
std::string EncodeResponse(const Response& response);

namespace internal {

// Turns one request into controller calls and the response (dispatch on the exact action
// text). The snapshot and queues gathered are sent even when the operation failed.
Response handle(const Context& ctx, engine::Controller& controller, const Request& request);

// The error's message cut to at most its first kMaxErrorBytes bytes (never inside a UTF-8
// sequence); empty for no error.
std::string sanitizeResponseError(const std::optional<Error>& err);

}  // namespace internal

// The answer to a request that could not be read: malformed, too large, too slow, or cut off.
Response InvalidRequestResponse();

}  // namespace calverin::ipc
