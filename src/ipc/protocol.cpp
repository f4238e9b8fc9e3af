/*
 * Turns control-channel messages into newline-terminated JSON and back, and carries out a decoded
 * request on the engine controller. The field tables drive both directions, so encoding and
 * decoding share one list of keys per message. A request's action string selects the controller
 * call. Its outcome is folded into one response, where a failure becomes ok=false plus a shortened
 * error text. The functions keep no state of their own between calls.
 */
#include "ipc/protocol.h"

#include <exception>
#include <utility>

#include "core/utf8.h"
#include "model/codec.h"

namespace calverin::ipc {
namespace {

using json::Value;
using model::codec::Field;
using model::codec::OmitEmpty;

constexpr auto kRequest = std::tuple{
    Field("action", &Request::action), OmitEmpty("pairing_code", &Request::pairingCode),
    OmitEmpty("printer_id", &Request::printerID), OmitEmpty("mappings", &Request::mappings)};

// A response's "credentials" stands between these two parts: always the empty record on
// writing, and not kept on reading.
constexpr auto kResponseHead = std::tuple{
    Field("ok", &Response::ok), OmitEmpty("error", &Response::error),
    Field("snapshot", &Response::snapshot)};
constexpr auto kResponseTail = std::tuple{OmitEmpty("queues", &Response::queues)};

}  // namespace

json::Value ToJson(const Request& v) { return model::codec::Encode(v, kRequest); }

json::Value ToJson(const Response& v) {
  Value out = model::codec::Encode(v, kResponseHead);
  // Appended by position: the head is already in the object and the tail follows, so the keys come
  // out as ok, error, snapshot, credentials, queues.
  out.get_ref<Value::object_t&>().emplace_back("credentials", model::ToJson(model::Credentials{}));
  model::codec::EncodeInto(out, v, kResponseTail);
  return out;
}

Status FromJson(const json::Value& j, Request& out) {
  return model::codec::Decode(j, "Request", kRequest, out);
}

Status FromJson(const json::Value& j, Response& out) {
  return model::codec::Decode(j, "Response", std::tuple_cat(kResponseHead, kResponseTail), out);
}

std::string EncodeRequest(const Request& request) { return json::Encode(ToJson(request)) + '\n'; }

std::string EncodeResponse(const Response& response) {
  return json::Encode(ToJson(response)) + '\n';
}

// No error gives an empty string. The limit counts bytes, not characters, so the text may end
// slightly below kMaxErrorBytes.
std::string internal::sanitizeResponseError(const std::optional<Error>& err) {
  if (!err) return {};
  // A character split by the cut would reach the desktop program as a replacement mark.
  return std::string(utf8::Cut(err->Message(), kMaxErrorBytes));
}

Response InvalidRequestResponse() {
  Response response;
  response.ok = false;
  response.error = std::string(kInvalidRequestMessage);
  return response;
}

// Starts from ok=true and collects a controller error in `failure`, which is turned into the
// answer once, at the end. A failed unpair, for example, still returns the snapshot taken after
// the attempt, with ok=false and the error text beside it.
Response internal::handle(const Context& ctx, engine::Controller& controller, const Request& request) {
  Response response;
  response.ok = true;
  std::optional<Error> failure;
  const std::string_view action = request.action;
  if (action == kActionSnapshot) {
    response.snapshot = controller.Snapshot();
  } else if (action == kActionPair) {
    // The new credentials stay in the service.
    if (auto paired = controller.Pair(ctx, request.pairingCode); !paired) failure = paired.error();
    response.snapshot = controller.Snapshot();
  } else if (action == kActionUnpair) {
    if (auto status = controller.Unpair(ctx); !status) failure = status.error();
    response.snapshot = controller.Snapshot();
  } else if (action == kActionDetect) {
    response.snapshot = controller.DetectPrinters(ctx);
  } else if (action == kActionTestPrint) {
    if (auto status = controller.TestPrint(ctx, request.printerID); !status) failure = status.error();
    response.snapshot = controller.Snapshot();
  } else if (action == kActionListQueues) {
    auto queues = controller.ListUSBQueues(ctx);
    if (queues) {
      // This action leaves the snapshot default-constructed; only the queues are filled in.
      response.queues = std::move(*queues);
    } else {
      failure = queues.error();
    }
  } else if (action == kActionSaveMappings) {
    // Detection follows a failed save too, so the answer shows the printers as they are.
    if (auto status = controller.SetUSBMappings(request.mappings); !status) failure = status.error();
    response.snapshot = controller.DetectPrinters(ctx);
  } else {
    // Returns before any controller call, with a fixed message and a default snapshot.
    response.ok = false;
    response.error = std::string(kUnsupportedActionMessage);
    return response;
  }
  if (failure) {
    response.ok = false;
    response.error = sanitizeResponseError(failure);
  }
  return response;
}

}  // namespace calverin::ipc
