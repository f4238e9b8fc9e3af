// The shared records: the same fields and JSON keys on every channel (cloud API, protected
// files and journal, local control channel).
//
// Encoding rules (records.cpp):
// - members are written in field order with the keys named beside each field;
// - keys marked "omitted when empty" are left out when the value is 0, false, empty text
//   or an empty list; every other key is always written, an empty list among them as null;
// - identifiers are unsigned 64-bit and never pass through floating point;
// - on reading, unknown keys are ignored, missing or null keys leave the zero value, member
//   names match exactly first and then without regard to letter case, and a value of the
//   wrong type is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"

namespace calverin::model {

// The store's error for "no usable credentials": recognised by identity (Is) through any
// wrapping. Message "print agent is not configured".
const Error& ErrNotConfigured();

// The agent's identity after pairing. agentID 0 means "not paired".
struct Credentials {
  uint64_t agentID = 0;       // agent_id
  std::string agentToken;     // agent_token
  uint64_t restaurantID = 0;  // restaurant_id
  std::string agentName;      // agent_name
  bool operator==(const Credentials&) const = default;
};

struct Agent {
  uint64_t id = 0;            // id
  uint64_t restaurantID = 0;  // restaurant_id
  std::string agentNo;        // agent_no
  std::string name;           // name
  std::string status;         // status
  bool operator==(const Agent&) const = default;
};

struct PairResult {
  Agent agent;             // agent
  std::string agentToken;  // agent_token
  std::string tokenType;   // token_type
  bool operator==(const PairResult&) const = default;
};

struct RetryPolicy {
  int64_t leaseDurationSeconds = 0;  // lease_duration_seconds
  int64_t defaultClaimLimit = 0;     // default_claim_limit (0 or less means 5)
  int64_t maxClaimLimit = 0;         // max_claim_limit
  bool operator==(const RetryPolicy&) const = default;
};

struct PrinterConfig {
  uint64_t id = 0;             // id
  uint64_t restaurantID = 0;   // restaurant_id
  std::string printerNo;       // printer_no
  std::string name;            // name
  std::string connectionType;  // connection_type
  int64_t paperWidthMM = 0;    // paper_width_mm
  std::string host;            // host, omitted when empty
  int64_t port = 0;            // port, omitted when empty
  std::string usbDeviceID;     // usb_device_id, omitted when empty
  std::string status;          // status
  bool operator==(const PrinterConfig&) const = default;
};

struct AgentConfig {
  Agent agent;                          // agent
  std::vector<PrinterConfig> printers;  // printers
  RetryPolicy retryPolicy;              // retry_policy
  std::string generatedAt;              // generated_at (text time)
  bool operator==(const AgentConfig&) const = default;
};

// Runtime status values of a printer.
inline constexpr std::string_view kStatusUnknown = "unknown";
inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";
inline constexpr std::string_view kStatusError = "error";

struct PrinterRuntime {
  uint64_t printerID = 0;      // printer_id
  std::string printerKey;      // printer_key
  std::string name;            // name
  std::string connectionType;  // connection_type
  std::string status;          // status
  std::string errorMessage;    // error_message, omitted when empty
  std::string lastSuccessAt;   // last_success_at (text time), omitted when empty
  bool operator==(const PrinterRuntime&) const = default;
};

struct PrinterHeartbeat {
  std::string printerKey;    // printer_key
  std::string status;        // status: online, offline, error or unknown
  std::string errorMessage;  // error_message, omitted when empty
  bool operator==(const PrinterHeartbeat&) const = default;
};

// The heartbeat form of a runtime status: the status is kept when it is one of the four
// heartbeat values, otherwise "unknown".
PrinterHeartbeat HeartbeatOf(const PrinterRuntime& runtime);

struct PrintJob {
  uint64_t id = 0;               // id
  uint64_t restaurantID = 0;     // restaurant_id
  std::string printJobNo;        // print_job_no
  uint64_t printerID = 0;        // printer_id
  std::string jobType;           // job_type
  std::string status;            // status
  // payload_json: raw JSON, omitted when empty. Read as the member's value in compact JSON
  // text (null reads as empty); written back as that same JSON value. Text that is not
  // exactly one JSON value (only code can produce it) is written as a JSON string holding
  // the text, so the output stays valid JSON and document readers refuse it.
  std::string payloadJSON;
  uint64_t claimGeneration = 0;  // claim_generation, omitted when empty
  std::string leaseExpiresAt;    // lease_expires_at, omitted when empty
  std::string createdAt;         // created_at
  std::string lastFailureStage;  // last_failure_stage, omitted when empty
  std::string lastFailureCode;   // last_failure_code, omitted when empty
  bool operator==(const PrintJob&) const = default;
};

// A claimed job whose record could not be decoded. The cloud client sets it aside so that
// the jobs around it still print, and the engine reports it failed on its own.
struct UndecodableJob {
  uint64_t id = 0;         // 0 when not even the id could be read
  uint64_t printerID = 0;  // 0 when unreadable
  std::string error;       // why it could not be decoded
  bool operator==(const UndecodableJob&) const = default;
};

struct ClaimResult {
  std::vector<PrintJob> items;  // items
  int64_t total = 0;            // total
  std::string leaseExpiresAt;   // lease_expires_at
  // Jobs of "items" that could not be decoded, in their order; never on the wire.
  std::vector<UndecodableJob> undecodable;
  bool operator==(const ClaimResult&) const = default;
};

struct JobHistoryResult {
  std::vector<PrintJob> items;  // items
  int64_t total = 0;            // total
  bool operator==(const JobHistoryResult&) const = default;
};

// How far a claimed job has come on this PC. Any other text read from the journal is an
// unknown state for recovery.
using JournalState = std::string;
inline constexpr std::string_view kJournalClaimed = "claimed";
inline constexpr std::string_view kJournalPrinting = "printing";
inline constexpr std::string_view kJournalPrintedPendingAck = "printed_pending_ack";
// Never written: the listing's state for an entry file that could not be read and was set
// aside. Its job may be on paper, so it is uncertain and never printed again by guesswork.
inline constexpr std::string_view kJournalUnreadable = "unreadable";

struct JournalEntry {
  PrintJob job;                // job
  JournalState state;          // state
  uint64_t printerID = 0;      // printer_id
  Time updatedAt = kZeroTime;  // updated_at (time value)
  // Never stored: set by the listing that set an unreadable entry aside, to why it could
  // not be read; empty otherwise (also in later listings of that entry).
  std::string readError;
  bool operator==(const JournalEntry&) const = default;
};

struct USBMapping {
  uint64_t printerID = 0;  // printer_id
  std::string queueName;   // queue_name
  std::string updatedAt;   // updated_at (text time)
  bool operator==(const USBMapping&) const = default;
};

struct PrintColumn {
  std::string text;   // text
  int64_t width = 0;  // width, omitted when empty
  std::string align;  // align, omitted when empty
  bool bold = false;  // bold, omitted when empty
  bool operator==(const PrintColumn&) const = default;
};

struct PrintBlock {
  std::string type;                  // type
  std::string text;                  // text, omitted when empty
  std::string align;                 // align, omitted when empty
  std::string size;                  // size, omitted when empty
  bool bold = false;                 // bold, omitted when empty
  std::string left;                  // left, omitted when empty
  std::string right;                 // right, omitted when empty
  std::vector<PrintColumn> columns;  // columns, omitted when empty
  std::vector<std::string> details;  // details, omitted when empty
  std::string imageURL;              // image_url, omitted when empty
  int64_t imageWidth = 0;            // image_width_dots, omitted when empty
  std::string data;                  // data, omitted when empty
  bool operator==(const PrintBlock&) const = default;
};

struct PrintDocument {
  int64_t schemaVersion = 0;       // schema_version
  std::string kind;                // kind
  int64_t paperWidthMM = 0;        // paper_width_mm
  std::string locale;              // locale
  bool isTest = false;             // is_test, omitted when empty
  bool isReprint = false;          // is_reprint, omitted when empty
  std::vector<PrintBlock> blocks;  // blocks
  bool operator==(const PrintDocument&) const = default;
};

struct PrintDocumentPayload {
  PrintDocument document;  // document
  bool operator==(const PrintDocumentPayload&) const = default;
};

struct ServiceSnapshot {
  bool paired = false;                    // paired
  std::string agentName;                  // agent_name, omitted when empty
  uint64_t restaurantID = 0;              // restaurant_id, omitted when empty
  bool cloudOnline = false;               // cloud_online
  bool serviceOnline = false;             // service_online
  std::vector<PrinterRuntime> printers;   // printers
  int64_t pendingJobs = 0;                // pending_jobs
  int64_t uncertainJobs = 0;              // uncertain_jobs
  std::vector<PrintJob> recentJobs;       // recent_jobs, omitted when empty
  std::string lastHeartbeatAt;            // last_heartbeat_at (text time), omitted when empty
  std::string lastError;                  // last_error, omitted when empty
  std::string version;                    // version
  Time updatedAt = kZeroTime;             // updated_at (time value)
  // The operator's queue assignments as the service holds them, so the desktop program can
  // show them and offer them as the current choice.
  std::vector<USBMapping> usbMappings;    // usb_mappings, omitted when empty
  // The cloud answered the stored credentials with 401 or 403: it no longer knows this
  // agent (disconnected in the back office), and only a new pairing helps.
  bool credentialsRefused = false;        // credentials_refused, omitted when false
  bool operator==(const ServiceSnapshot&) const = default;
};

// JSON codecs, one pair per record. FromJson accepts an object or null (null leaves `out`
// unchanged) and fails on a value of the wrong type, naming the field.
json::Value ToJson(const Credentials& v);
json::Value ToJson(const Agent& v);
json::Value ToJson(const PairResult& v);
json::Value ToJson(const RetryPolicy& v);
json::Value ToJson(const PrinterConfig& v);
json::Value ToJson(const AgentConfig& v);
json::Value ToJson(const PrinterRuntime& v);
json::Value ToJson(const PrinterHeartbeat& v);
json::Value ToJson(const PrintJob& v);
json::Value ToJson(const ClaimResult& v);
json::Value ToJson(const JobHistoryResult& v);
json::Value ToJson(const JournalEntry& v);
json::Value ToJson(const USBMapping& v);
json::Value ToJson(const PrintColumn& v);
json::Value ToJson(const PrintBlock& v);
json::Value ToJson(const PrintDocument& v);
json::Value ToJson(const PrintDocumentPayload& v);
json::Value ToJson(const ServiceSnapshot& v);

Status FromJson(const json::Value& j, Credentials& out);
Status FromJson(const json::Value& j, Agent& out);
Status FromJson(const json::Value& j, PairResult& out);
Status FromJson(const json::Value& j, RetryPolicy& out);
Status FromJson(const json::Value& j, PrinterConfig& out);
Status FromJson(const json::Value& j, AgentConfig& out);
Status FromJson(const json::Value& j, PrinterRuntime& out);
Status FromJson(const json::Value& j, PrinterHeartbeat& out);
Status FromJson(const json::Value& j, PrintJob& out);
Status FromJson(const json::Value& j, ClaimResult& out);
Status FromJson(const json::Value& j, JobHistoryResult& out);
Status FromJson(const json::Value& j, JournalEntry& out);
Status FromJson(const json::Value& j, USBMapping& out);
Status FromJson(const json::Value& j, PrintColumn& out);
Status FromJson(const json::Value& j, PrintBlock& out);
Status FromJson(const json::Value& j, PrintDocument& out);
Status FromJson(const json::Value& j, PrintDocumentPayload& out);
Status FromJson(const json::Value& j, ServiceSnapshot& out);

// Elements of plain lists (queue names, identifiers). A value of another type fails with
// "cannot decode <kind> into string" (or uint64); null leaves `out` unchanged.
json::Value ToJson(const std::string& v);
json::Value ToJson(uint64_t v);
Status FromJson(const json::Value& j, std::string& out);
Status FromJson(const json::Value& j, uint64_t& out);

// Lists: an empty vector is written as null; null or a missing list reads as empty. An
// element's error is wrapped with its index ("[2]: cannot decode ...").
template <typename T>
json::Value ToJson(const std::vector<T>& list) {
  if (list.empty()) return nullptr;
  json::Value out = json::Value::array();
  for (const auto& item : list) out.push_back(ToJson(item));
  return out;
}

template <typename T>
Status FromJson(const json::Value& j, std::vector<T>& out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_array()) return Err(Errorf("cannot decode {} into list", j.type_name()));
  std::vector<T> items;
  items.reserve(j.size());
  for (const auto& element : j) {
    T item{};
    RETURN_IF_ERROR(FromJson(element, item), fmt::format("[{}]", items.size()));
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return OkStatus();
}

// Compact wire text of a record (or list), and the reverse from the first JSON value of
// `text` (anything after it is ignored).
template <typename T>
std::string Encode(const T& value) {
  return json::Encode(ToJson(value));
}

template <typename T>
Result<T> Decode(std::string_view text) {
  ASSIGN_OR_RETURN(json::Value j, json::Decode(text));
  T out{};
  RETURN_IF_ERROR(FromJson(j, out));
  return out;
}

}  // namespace calverin::model
