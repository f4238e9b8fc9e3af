#include "model/records.h"

namespace calverin::model {
namespace {

using json::Value;

const char* kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "object";
    case Value::value_t::array: return "array";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    default: return "number";
  }
}

void put(Value& object, const char* key, Value value) { object[key] = std::move(value); }

void putText(Value& object, const char* key, const std::string& text) { put(object, key, text); }

void putTextIf(Value& object, const char* key, const std::string& text) {
  if (!text.empty()) put(object, key, text);
}

template <typename Int>
void putIntIf(Value& object, const char* key, Int value) {
  if (value != 0) put(object, key, value);
}

void putBoolIf(Value& object, const char* key, bool value) {
  if (value) put(object, key, value);
}

template <typename T>
void putListIf(Value& object, const char* key, const std::vector<T>& list) {
  if (!list.empty()) put(object, key, ToJson(list));
}

Value newObject() { return Value::object(); }

// The stored payload text back as the JSON value it was read from. The text only ever comes
// from decoding (or from encoding a PrintDocumentPayload), so a text that is not exactly one
// JSON value is a programming error. It is then written as a JSON string holding the text:
// the output stays valid JSON, the bytes stay visible in the journal for diagnosis, and a
// reader of the document fails on it with a type error instead of printing something else.
Value rawValue(const std::string& text) {
  // The scanner bounds the nesting before the parser builds a tree that the recursive writer
  // walks; the parser then takes exactly one value, with nothing but white space around it.
  json::ValueScanner scanner;
  scanner.Feed(text);
  if (!scanner.TooDeep()) {
    Value value = Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
  }
  return Value(text);
}

// Decoding. Nested records and list elements wrap their errors with the path of the member
// ("ClaimResult.items[1]: cannot decode string into PrintJob.id of type uint64"); the path is
// only formatted when there is an error.

template <typename T>
Status readRecord(const Value& object, std::string_view key, std::string_view where, T& out) {
  const Value* v = json::Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_object()) {
    return Err(Errorf("cannot decode {} into {} of type object", kindName(*v), where));
  }
  auto status = FromJson(*v, out);
  if (!status) return Err(Wrap(where, std::move(status).error()));
  return OkStatus();
}

template <typename T>
Status readList(const Value& object, std::string_view key, std::string_view where,
                std::vector<T>& out) {
  const Value* v = json::Member(object, key);
  if (v == nullptr || v->is_null()) return OkStatus();
  if (!v->is_array()) {
    return Err(Errorf("cannot decode {} into {} of type list", kindName(*v), where));
  }
  std::vector<T> items;
  items.reserve(v->size());
  size_t index = 0;
  for (const auto& element : *v) {
    T item{};
    auto status = FromJson(element, item);
    if (!status) {
      return Err(Wrap(fmt::format("{}[{}]", where, index), std::move(status).error()));
    }
    items.push_back(std::move(item));
    ++index;
  }
  out = std::move(items);
  return OkStatus();
}

// Raw JSON: the member's value kept as compact JSON text; absent or null leaves it unchanged.
void readRaw(const Value& object, std::string_view key, std::string& out) {
  const Value* v = json::Member(object, key);
  if (v == nullptr || v->is_null()) return;
  out = json::Encode(*v);
}

Status expectRecord(const Value& j, std::string_view type) {
  return json::ExpectObject(j, type);
}

}  // namespace

const Error& ErrNotConfigured() {
  static const Error err = Error::Sentinel("print agent is not configured");
  return err;
}

PrinterHeartbeat HeartbeatOf(const PrinterRuntime& runtime) {
  PrinterHeartbeat out;
  out.printerKey = runtime.printerKey;
  const std::string_view s = runtime.status;
  out.status = (s == kStatusOnline || s == kStatusOffline || s == kStatusError)
                   ? runtime.status
                   : std::string(kStatusUnknown);
  out.errorMessage = runtime.errorMessage;
  return out;
}

// ---- list elements ----

json::Value ToJson(const std::string& v) { return v; }
json::Value ToJson(uint64_t v) { return v; }

Status FromJson(const json::Value& j, std::string& out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_string()) return Err(Errorf("cannot decode {} into string", kindName(j)));
  out = j.get<std::string>();
  return OkStatus();
}

Status FromJson(const json::Value& j, uint64_t& out) {
  if (j.is_null()) return OkStatus();
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    const auto i = j.get<int64_t>();
    if (i < 0) return Err(Errorf("cannot decode number {} into uint64", i));
    out = static_cast<uint64_t>(i);
  } else if (j.is_number_float()) {
    return Err(Errorf("cannot decode number {} into uint64", j.dump()));
  } else {
    return Err(Errorf("cannot decode {} into uint64", kindName(j)));
  }
  return OkStatus();
}

// ---- Credentials ----

json::Value ToJson(const Credentials& v) {
  Value o = newObject();
  put(o, "agent_id", v.agentID);
  putText(o, "agent_token", v.agentToken);
  put(o, "restaurant_id", v.restaurantID);
  putText(o, "agent_name", v.agentName);
  return o;
}

Status FromJson(const json::Value& j, Credentials& out) {
  RETURN_IF_ERROR(expectRecord(j, "Credentials"));
  RETURN_IF_ERROR(json::Read(j, "agent_id", "Credentials.agent_id", out.agentID));
  RETURN_IF_ERROR(json::Read(j, "agent_token", "Credentials.agent_token", out.agentToken));
  RETURN_IF_ERROR(json::Read(j, "restaurant_id", "Credentials.restaurant_id", out.restaurantID));
  RETURN_IF_ERROR(json::Read(j, "agent_name", "Credentials.agent_name", out.agentName));
  return OkStatus();
}

// ---- Agent ----

json::Value ToJson(const Agent& v) {
  Value o = newObject();
  put(o, "id", v.id);
  put(o, "restaurant_id", v.restaurantID);
  putText(o, "agent_no", v.agentNo);
  putText(o, "name", v.name);
  putText(o, "status", v.status);
  return o;
}

Status FromJson(const json::Value& j, Agent& out) {
  RETURN_IF_ERROR(expectRecord(j, "Agent"));
  RETURN_IF_ERROR(json::Read(j, "id", "Agent.id", out.id));
  RETURN_IF_ERROR(json::Read(j, "restaurant_id", "Agent.restaurant_id", out.restaurantID));
  RETURN_IF_ERROR(json::Read(j, "agent_no", "Agent.agent_no", out.agentNo));
  RETURN_IF_ERROR(json::Read(j, "name", "Agent.name", out.name));
  RETURN_IF_ERROR(json::Read(j, "status", "Agent.status", out.status));
  return OkStatus();
}

// ---- PairResult ----

json::Value ToJson(const PairResult& v) {
  Value o = newObject();
  put(o, "agent", ToJson(v.agent));
  putText(o, "agent_token", v.agentToken);
  putText(o, "token_type", v.tokenType);
  return o;
}

Status FromJson(const json::Value& j, PairResult& out) {
  RETURN_IF_ERROR(expectRecord(j, "PairResult"));
  RETURN_IF_ERROR(readRecord(j, "agent", "PairResult.agent", out.agent));
  RETURN_IF_ERROR(json::Read(j, "agent_token", "PairResult.agent_token", out.agentToken));
  RETURN_IF_ERROR(json::Read(j, "token_type", "PairResult.token_type", out.tokenType));
  return OkStatus();
}

// ---- RetryPolicy ----

json::Value ToJson(const RetryPolicy& v) {
  Value o = newObject();
  put(o, "lease_duration_seconds", v.leaseDurationSeconds);
  put(o, "default_claim_limit", v.defaultClaimLimit);
  put(o, "max_claim_limit", v.maxClaimLimit);
  return o;
}

Status FromJson(const json::Value& j, RetryPolicy& out) {
  RETURN_IF_ERROR(expectRecord(j, "RetryPolicy"));
  RETURN_IF_ERROR(json::Read(j, "lease_duration_seconds", "RetryPolicy.lease_duration_seconds",
                             out.leaseDurationSeconds));
  RETURN_IF_ERROR(json::Read(j, "default_claim_limit", "RetryPolicy.default_claim_limit",
                             out.defaultClaimLimit));
  RETURN_IF_ERROR(
      json::Read(j, "max_claim_limit", "RetryPolicy.max_claim_limit", out.maxClaimLimit));
  return OkStatus();
}

// ---- PrinterConfig ----

json::Value ToJson(const PrinterConfig& v) {
  Value o = newObject();
  put(o, "id", v.id);
  put(o, "restaurant_id", v.restaurantID);
  putText(o, "printer_no", v.printerNo);
  putText(o, "name", v.name);
  putText(o, "connection_type", v.connectionType);
  put(o, "paper_width_mm", v.paperWidthMM);
  putTextIf(o, "host", v.host);
  putIntIf(o, "port", v.port);
  putTextIf(o, "usb_device_id", v.usbDeviceID);
  putText(o, "status", v.status);
  return o;
}

Status FromJson(const json::Value& j, PrinterConfig& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrinterConfig"));
  RETURN_IF_ERROR(json::Read(j, "id", "PrinterConfig.id", out.id));
  RETURN_IF_ERROR(json::Read(j, "restaurant_id", "PrinterConfig.restaurant_id", out.restaurantID));
  RETURN_IF_ERROR(json::Read(j, "printer_no", "PrinterConfig.printer_no", out.printerNo));
  RETURN_IF_ERROR(json::Read(j, "name", "PrinterConfig.name", out.name));
  RETURN_IF_ERROR(
      json::Read(j, "connection_type", "PrinterConfig.connection_type", out.connectionType));
  RETURN_IF_ERROR(
      json::Read(j, "paper_width_mm", "PrinterConfig.paper_width_mm", out.paperWidthMM));
  RETURN_IF_ERROR(json::Read(j, "host", "PrinterConfig.host", out.host));
  RETURN_IF_ERROR(json::Read(j, "port", "PrinterConfig.port", out.port));
  RETURN_IF_ERROR(json::Read(j, "usb_device_id", "PrinterConfig.usb_device_id", out.usbDeviceID));
  RETURN_IF_ERROR(json::Read(j, "status", "PrinterConfig.status", out.status));
  return OkStatus();
}

// ---- AgentConfig ----

json::Value ToJson(const AgentConfig& v) {
  Value o = newObject();
  put(o, "agent", ToJson(v.agent));
  put(o, "printers", ToJson(v.printers));
  put(o, "retry_policy", ToJson(v.retryPolicy));
  putText(o, "generated_at", v.generatedAt);
  return o;
}

Status FromJson(const json::Value& j, AgentConfig& out) {
  RETURN_IF_ERROR(expectRecord(j, "AgentConfig"));
  RETURN_IF_ERROR(readRecord(j, "agent", "AgentConfig.agent", out.agent));
  RETURN_IF_ERROR(readList(j, "printers", "AgentConfig.printers", out.printers));
  RETURN_IF_ERROR(readRecord(j, "retry_policy", "AgentConfig.retry_policy", out.retryPolicy));
  RETURN_IF_ERROR(json::Read(j, "generated_at", "AgentConfig.generated_at", out.generatedAt));
  return OkStatus();
}

// ---- PrinterRuntime ----

json::Value ToJson(const PrinterRuntime& v) {
  Value o = newObject();
  put(o, "printer_id", v.printerID);
  putText(o, "printer_key", v.printerKey);
  putText(o, "name", v.name);
  putText(o, "connection_type", v.connectionType);
  putText(o, "status", v.status);
  putTextIf(o, "error_message", v.errorMessage);
  putTextIf(o, "last_success_at", v.lastSuccessAt);
  return o;
}

Status FromJson(const json::Value& j, PrinterRuntime& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrinterRuntime"));
  RETURN_IF_ERROR(json::Read(j, "printer_id", "PrinterRuntime.printer_id", out.printerID));
  RETURN_IF_ERROR(json::Read(j, "printer_key", "PrinterRuntime.printer_key", out.printerKey));
  RETURN_IF_ERROR(json::Read(j, "name", "PrinterRuntime.name", out.name));
  RETURN_IF_ERROR(
      json::Read(j, "connection_type", "PrinterRuntime.connection_type", out.connectionType));
  RETURN_IF_ERROR(json::Read(j, "status", "PrinterRuntime.status", out.status));
  RETURN_IF_ERROR(
      json::Read(j, "error_message", "PrinterRuntime.error_message", out.errorMessage));
  RETURN_IF_ERROR(
      json::Read(j, "last_success_at", "PrinterRuntime.last_success_at", out.lastSuccessAt));
  return OkStatus();
}

// ---- PrinterHeartbeat ----

json::Value ToJson(const PrinterHeartbeat& v) {
  Value o = newObject();
  putText(o, "printer_key", v.printerKey);
  putText(o, "status", v.status);
  putTextIf(o, "error_message", v.errorMessage);
  return o;
}

Status FromJson(const json::Value& j, PrinterHeartbeat& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrinterHeartbeat"));
  RETURN_IF_ERROR(json::Read(j, "printer_key", "PrinterHeartbeat.printer_key", out.printerKey));
  RETURN_IF_ERROR(json::Read(j, "status", "PrinterHeartbeat.status", out.status));
  RETURN_IF_ERROR(
      json::Read(j, "error_message", "PrinterHeartbeat.error_message", out.errorMessage));
  return OkStatus();
}

// ---- PrintJob ----

json::Value ToJson(const PrintJob& v) {
  Value o = newObject();
  put(o, "id", v.id);
  put(o, "restaurant_id", v.restaurantID);
  putText(o, "print_job_no", v.printJobNo);
  put(o, "printer_id", v.printerID);
  putText(o, "job_type", v.jobType);
  putText(o, "status", v.status);
  if (!v.payloadJSON.empty()) put(o, "payload_json", rawValue(v.payloadJSON));
  putIntIf(o, "claim_generation", v.claimGeneration);
  putTextIf(o, "lease_expires_at", v.leaseExpiresAt);
  putText(o, "created_at", v.createdAt);
  putTextIf(o, "last_failure_stage", v.lastFailureStage);
  putTextIf(o, "last_failure_code", v.lastFailureCode);
  return o;
}

Status FromJson(const json::Value& j, PrintJob& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrintJob"));
  RETURN_IF_ERROR(json::Read(j, "id", "PrintJob.id", out.id));
  RETURN_IF_ERROR(json::Read(j, "restaurant_id", "PrintJob.restaurant_id", out.restaurantID));
  RETURN_IF_ERROR(json::Read(j, "print_job_no", "PrintJob.print_job_no", out.printJobNo));
  RETURN_IF_ERROR(json::Read(j, "printer_id", "PrintJob.printer_id", out.printerID));
  RETURN_IF_ERROR(json::Read(j, "job_type", "PrintJob.job_type", out.jobType));
  RETURN_IF_ERROR(json::Read(j, "status", "PrintJob.status", out.status));
  readRaw(j, "payload_json", out.payloadJSON);
  RETURN_IF_ERROR(
      json::Read(j, "claim_generation", "PrintJob.claim_generation", out.claimGeneration));
  RETURN_IF_ERROR(
      json::Read(j, "lease_expires_at", "PrintJob.lease_expires_at", out.leaseExpiresAt));
  RETURN_IF_ERROR(json::Read(j, "created_at", "PrintJob.created_at", out.createdAt));
  RETURN_IF_ERROR(
      json::Read(j, "last_failure_stage", "PrintJob.last_failure_stage", out.lastFailureStage));
  RETURN_IF_ERROR(
      json::Read(j, "last_failure_code", "PrintJob.last_failure_code", out.lastFailureCode));
  return OkStatus();
}

// ---- ClaimResult, JobHistoryResult ----

json::Value ToJson(const ClaimResult& v) {
  Value o = newObject();
  put(o, "items", ToJson(v.items));
  put(o, "total", v.total);
  putText(o, "lease_expires_at", v.leaseExpiresAt);
  return o;
}

Status FromJson(const json::Value& j, ClaimResult& out) {
  RETURN_IF_ERROR(expectRecord(j, "ClaimResult"));
  RETURN_IF_ERROR(readList(j, "items", "ClaimResult.items", out.items));
  RETURN_IF_ERROR(json::Read(j, "total", "ClaimResult.total", out.total));
  RETURN_IF_ERROR(
      json::Read(j, "lease_expires_at", "ClaimResult.lease_expires_at", out.leaseExpiresAt));
  return OkStatus();
}

json::Value ToJson(const JobHistoryResult& v) {
  Value o = newObject();
  put(o, "items", ToJson(v.items));
  put(o, "total", v.total);
  return o;
}

Status FromJson(const json::Value& j, JobHistoryResult& out) {
  RETURN_IF_ERROR(expectRecord(j, "JobHistoryResult"));
  RETURN_IF_ERROR(readList(j, "items", "JobHistoryResult.items", out.items));
  RETURN_IF_ERROR(json::Read(j, "total", "JobHistoryResult.total", out.total));
  return OkStatus();
}

// ---- JournalEntry ----

json::Value ToJson(const JournalEntry& v) {
  Value o = newObject();
  put(o, "job", ToJson(v.job));
  putText(o, "state", v.state);
  put(o, "printer_id", v.printerID);
  put(o, "updated_at", FormatTimeValue(v.updatedAt));
  return o;
}

Status FromJson(const json::Value& j, JournalEntry& out) {
  RETURN_IF_ERROR(expectRecord(j, "JournalEntry"));
  RETURN_IF_ERROR(readRecord(j, "job", "JournalEntry.job", out.job));
  // Any text is accepted here; recovery decides what an unknown state means.
  RETURN_IF_ERROR(json::Read(j, "state", "JournalEntry.state", out.state));
  RETURN_IF_ERROR(json::Read(j, "printer_id", "JournalEntry.printer_id", out.printerID));
  RETURN_IF_ERROR(json::Read(j, "updated_at", "JournalEntry.updated_at", out.updatedAt));
  return OkStatus();
}

// ---- USBMapping ----

json::Value ToJson(const USBMapping& v) {
  Value o = newObject();
  put(o, "printer_id", v.printerID);
  putText(o, "queue_name", v.queueName);
  putText(o, "updated_at", v.updatedAt);
  return o;
}

Status FromJson(const json::Value& j, USBMapping& out) {
  RETURN_IF_ERROR(expectRecord(j, "USBMapping"));
  RETURN_IF_ERROR(json::Read(j, "printer_id", "USBMapping.printer_id", out.printerID));
  RETURN_IF_ERROR(json::Read(j, "queue_name", "USBMapping.queue_name", out.queueName));
  RETURN_IF_ERROR(json::Read(j, "updated_at", "USBMapping.updated_at", out.updatedAt));
  return OkStatus();
}

// ---- PrintColumn, PrintBlock, PrintDocument, PrintDocumentPayload ----

json::Value ToJson(const PrintColumn& v) {
  Value o = newObject();
  putText(o, "text", v.text);
  putIntIf(o, "width", v.width);
  putTextIf(o, "align", v.align);
  putBoolIf(o, "bold", v.bold);
  return o;
}

Status FromJson(const json::Value& j, PrintColumn& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrintColumn"));
  RETURN_IF_ERROR(json::Read(j, "text", "PrintColumn.text", out.text));
  RETURN_IF_ERROR(json::Read(j, "width", "PrintColumn.width", out.width));
  RETURN_IF_ERROR(json::Read(j, "align", "PrintColumn.align", out.align));
  RETURN_IF_ERROR(json::Read(j, "bold", "PrintColumn.bold", out.bold));
  return OkStatus();
}

json::Value ToJson(const PrintBlock& v) {
  Value o = newObject();
  putText(o, "type", v.type);
  putTextIf(o, "text", v.text);
  putTextIf(o, "align", v.align);
  putTextIf(o, "size", v.size);
  putBoolIf(o, "bold", v.bold);
  putTextIf(o, "left", v.left);
  putTextIf(o, "right", v.right);
  putListIf(o, "columns", v.columns);
  putListIf(o, "details", v.details);
  putTextIf(o, "image_url", v.imageURL);
  putIntIf(o, "image_width_dots", v.imageWidth);
  putTextIf(o, "data", v.data);
  return o;
}

Status FromJson(const json::Value& j, PrintBlock& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrintBlock"));
  RETURN_IF_ERROR(json::Read(j, "type", "PrintBlock.type", out.type));
  RETURN_IF_ERROR(json::Read(j, "text", "PrintBlock.text", out.text));
  RETURN_IF_ERROR(json::Read(j, "align", "PrintBlock.align", out.align));
  RETURN_IF_ERROR(json::Read(j, "size", "PrintBlock.size", out.size));
  RETURN_IF_ERROR(json::Read(j, "bold", "PrintBlock.bold", out.bold));
  RETURN_IF_ERROR(json::Read(j, "left", "PrintBlock.left", out.left));
  RETURN_IF_ERROR(json::Read(j, "right", "PrintBlock.right", out.right));
  RETURN_IF_ERROR(readList(j, "columns", "PrintBlock.columns", out.columns));
  RETURN_IF_ERROR(readList(j, "details", "PrintBlock.details", out.details));
  RETURN_IF_ERROR(json::Read(j, "image_url", "PrintBlock.image_url", out.imageURL));
  RETURN_IF_ERROR(
      json::Read(j, "image_width_dots", "PrintBlock.image_width_dots", out.imageWidth));
  RETURN_IF_ERROR(json::Read(j, "data", "PrintBlock.data", out.data));
  return OkStatus();
}

json::Value ToJson(const PrintDocument& v) {
  Value o = newObject();
  put(o, "schema_version", v.schemaVersion);
  putText(o, "kind", v.kind);
  put(o, "paper_width_mm", v.paperWidthMM);
  putText(o, "locale", v.locale);
  putBoolIf(o, "is_test", v.isTest);
  putBoolIf(o, "is_reprint", v.isReprint);
  put(o, "blocks", ToJson(v.blocks));
  return o;
}

Status FromJson(const json::Value& j, PrintDocument& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrintDocument"));
  RETURN_IF_ERROR(
      json::Read(j, "schema_version", "PrintDocument.schema_version", out.schemaVersion));
  RETURN_IF_ERROR(json::Read(j, "kind", "PrintDocument.kind", out.kind));
  RETURN_IF_ERROR(
      json::Read(j, "paper_width_mm", "PrintDocument.paper_width_mm", out.paperWidthMM));
  RETURN_IF_ERROR(json::Read(j, "locale", "PrintDocument.locale", out.locale));
  RETURN_IF_ERROR(json::Read(j, "is_test", "PrintDocument.is_test", out.isTest));
  RETURN_IF_ERROR(json::Read(j, "is_reprint", "PrintDocument.is_reprint", out.isReprint));
  RETURN_IF_ERROR(readList(j, "blocks", "PrintDocument.blocks", out.blocks));
  return OkStatus();
}

json::Value ToJson(const PrintDocumentPayload& v) {
  Value o = newObject();
  put(o, "document", ToJson(v.document));
  return o;
}

Status FromJson(const json::Value& j, PrintDocumentPayload& out) {
  RETURN_IF_ERROR(expectRecord(j, "PrintDocumentPayload"));
  RETURN_IF_ERROR(readRecord(j, "document", "PrintDocumentPayload.document", out.document));
  return OkStatus();
}

// ---- ServiceSnapshot ----

json::Value ToJson(const ServiceSnapshot& v) {
  Value o = newObject();
  put(o, "paired", v.paired);
  putTextIf(o, "agent_name", v.agentName);
  putIntIf(o, "restaurant_id", v.restaurantID);
  put(o, "cloud_online", v.cloudOnline);
  put(o, "service_online", v.serviceOnline);
  put(o, "printers", ToJson(v.printers));
  put(o, "pending_jobs", v.pendingJobs);
  put(o, "uncertain_jobs", v.uncertainJobs);
  putListIf(o, "recent_jobs", v.recentJobs);
  putTextIf(o, "last_heartbeat_at", v.lastHeartbeatAt);
  putTextIf(o, "last_error", v.lastError);
  putText(o, "version", v.version);
  put(o, "updated_at", FormatTimeValue(v.updatedAt));
  return o;
}

Status FromJson(const json::Value& j, ServiceSnapshot& out) {
  RETURN_IF_ERROR(expectRecord(j, "ServiceSnapshot"));
  RETURN_IF_ERROR(json::Read(j, "paired", "ServiceSnapshot.paired", out.paired));
  RETURN_IF_ERROR(json::Read(j, "agent_name", "ServiceSnapshot.agent_name", out.agentName));
  RETURN_IF_ERROR(
      json::Read(j, "restaurant_id", "ServiceSnapshot.restaurant_id", out.restaurantID));
  RETURN_IF_ERROR(json::Read(j, "cloud_online", "ServiceSnapshot.cloud_online", out.cloudOnline));
  RETURN_IF_ERROR(
      json::Read(j, "service_online", "ServiceSnapshot.service_online", out.serviceOnline));
  RETURN_IF_ERROR(readList(j, "printers", "ServiceSnapshot.printers", out.printers));
  RETURN_IF_ERROR(json::Read(j, "pending_jobs", "ServiceSnapshot.pending_jobs", out.pendingJobs));
  RETURN_IF_ERROR(
      json::Read(j, "uncertain_jobs", "ServiceSnapshot.uncertain_jobs", out.uncertainJobs));
  RETURN_IF_ERROR(readList(j, "recent_jobs", "ServiceSnapshot.recent_jobs", out.recentJobs));
  RETURN_IF_ERROR(json::Read(j, "last_heartbeat_at", "ServiceSnapshot.last_heartbeat_at",
                             out.lastHeartbeatAt));
  RETURN_IF_ERROR(json::Read(j, "last_error", "ServiceSnapshot.last_error", out.lastError));
  RETURN_IF_ERROR(json::Read(j, "version", "ServiceSnapshot.version", out.version));
  RETURN_IF_ERROR(json::Read(j, "updated_at", "ServiceSnapshot.updated_at", out.updatedAt));
  return OkStatus();
}

}  // namespace calverin::model
