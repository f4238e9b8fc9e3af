#include "ipc/protocol.h"

#include <exception>
#include <utility>

#include "core/utf8.h"

namespace calverin::ipc {
namespace {

using json::Value;

void put(Value& object, const char* key, Value value) {
  object.get_ref<Value::object_t&>().emplace_back(key, std::move(value));
}

template <typename T>
Status readList(const Value& object, std::string_view key, std::string_view where,
                std::vector<T>& out) {
  const Value* v = json::Member(object, key);
  if (v == nullptr) return OkStatus();
  auto status = model::FromJson(*v, out);
  if (!status) return Err(Wrap(where, std::move(status).error()));
  return OkStatus();
}

Status readSnapshot(const Value& object, model::ServiceSnapshot& out) {
  const Value* v = json::Member(object, "snapshot");
  if (v == nullptr) return OkStatus();
  auto status = model::FromJson(*v, out);
  if (!status) return Err(Wrap("Response.snapshot", std::move(status).error()));
  return OkStatus();
}

}  // namespace

json::Value ToJson(const Request& v) {
  Value out = Value::object();
  put(out, "action", v.action);
  if (!v.pairingCode.empty()) put(out, "pairing_code", v.pairingCode);
  if (v.printerID != 0) put(out, "printer_id", v.printerID);
  if (!v.mappings.empty()) put(out, "mappings", model::ToJson(v.mappings));
  return out;
}

json::Value ToJson(const Response& v) {
  Value out = Value::object();
  put(out, "ok", v.ok);
  if (!v.error.empty()) put(out, "error", v.error);
  put(out, "snapshot", model::ToJson(v.snapshot));
  put(out, "credentials", model::ToJson(model::Credentials{}));
  if (!v.queues.empty()) put(out, "queues", model::ToJson(v.queues));
  return out;
}

Status FromJson(const json::Value& j, Request& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, "Request"));
  if (j.is_null()) return OkStatus();
  RETURN_IF_ERROR(json::Read(j, "action", "Request.action", out.action));
  RETURN_IF_ERROR(json::Read(j, "pairing_code", "Request.pairing_code", out.pairingCode));
  RETURN_IF_ERROR(json::Read(j, "printer_id", "Request.printer_id", out.printerID));
  RETURN_IF_ERROR(readList(j, "mappings", "Request.mappings", out.mappings));
  return OkStatus();
}

Status FromJson(const json::Value& j, Response& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, "Response"));
  if (j.is_null()) return OkStatus();
  RETURN_IF_ERROR(json::Read(j, "ok", "Response.ok", out.ok));
  RETURN_IF_ERROR(json::Read(j, "error", "Response.error", out.error));
  RETURN_IF_ERROR(readSnapshot(j, out.snapshot));
  // "credentials" is always the empty record and is not kept.
  RETURN_IF_ERROR(readList(j, "queues", "Response.queues", out.queues));
  return OkStatus();
}

std::string EncodeRequest(const Request& request) { return json::Encode(ToJson(request)) + '\n'; }

std::string EncodeResponse(const Response& response) {
  return json::Encode(ToJson(response)) + '\n';
}

std::string sanitizeResponseError(const std::optional<Error>& err) {
  if (!err) return {};
  const std::string& message = err->Message();
  if (message.size() <= kMaxErrorBytes) return message;
  // Step back over a UTF-8 sequence that the cut would split, so the text stays valid and
  // the writer does not turn the stray bytes into replacement characters.
  size_t cut = kMaxErrorBytes;
  size_t i = 0;
  while (i < cut) {
    const size_t n = utf8::SequenceLength(message, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (i + n > cut) {
      cut = i;
      break;
    }
    i += n;
  }
  return message.substr(0, cut);
}

Response InvalidRequestResponse() {
  Response response;
  response.ok = false;
  response.error = std::string(kInvalidRequestMessage);
  return response;
}

Response handle(const Context& ctx, Controller& controller, const Request& request) {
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
      response.queues = std::move(*queues);
    } else {
      failure = queues.error();
    }
  } else if (action == kActionSaveMappings) {
    // Detection follows a failed save too, so the answer shows the printers as they are.
    if (auto status = controller.SetUSBMappings(request.mappings); !status) failure = status.error();
    response.snapshot = controller.DetectPrinters(ctx);
  } else {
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
