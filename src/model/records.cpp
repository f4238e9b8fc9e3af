#include "model/records.h"

#include "model/codec.h"

namespace calverin::model {

namespace codec {

// encodeField leaves an empty raw member out before it calls this. The text {"a":1} comes back as
// an object, so the member is written as nested JSON and not as quoted text; {"a":1} x is not one
// single value and comes back as a string.
json::Value RawValue(const std::string& text) {
  // The text only ever comes from decoding (or from encoding a PrintDocumentPayload), so a
  // text that is not exactly one JSON value is a programming error. It is then written as
  // a JSON string holding the text: the output stays valid JSON, the bytes stay visible in
  // the journal for diagnosis, and a reader of the document fails on it with a type error
  // instead of printing something else. The scanner bounds the nesting before the parser
  // builds a tree that the recursive writer walks; the parser then takes exactly one value,
  // with nothing but white space around it.
  json::ValueScanner scanner;
  // The whole text must pass the scanner before its depth is asked for; a text that nests too deep
  // skips the parser and ends in the string fallback.
  scanner.Feed(text);
  if (!scanner.TooDeep()) {
    // With exceptions turned off, malformed text gives a discarded value instead of a throw, so
    // the result has to be tested before it is used.
    json::Value value = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) return value;
  }
  // Reading this string back stores it with its quotes and escapes, which is valid JSON text, so a
  // further write and read no longer changes it.
  return json::Value(text);
}

}  // namespace codec

namespace {

using codec::Field;
using codec::OmitEmpty;
using codec::Raw;

// One table per record: JSON keys in the order they are written.

constexpr auto kCredentials = std::tuple{
    Field("agent_id", &Credentials::agentID), Field("agent_token", &Credentials::agentToken),
    Field("restaurant_id", &Credentials::restaurantID), Field("agent_name", &Credentials::agentName)};

// Rows are appended to the object without a search for an existing key, so a key used twice in a
// table would be written twice.
constexpr auto kAgent = std::tuple{
    Field("id", &Agent::id), Field("restaurant_id", &Agent::restaurantID),
    Field("agent_no", &Agent::agentNo), Field("name", &Agent::name), Field("status", &Agent::status)};

constexpr auto kPairResult = std::tuple{
    Field("agent", &PairResult::agent), Field("agent_token", &PairResult::agentToken),
    Field("token_type", &PairResult::tokenType)};

// The limits are carried as they are: a zero or negative value is not replaced by a default here.
constexpr auto kRetryPolicy = std::tuple{
    Field("lease_duration_seconds", &RetryPolicy::leaseDurationSeconds),
    Field("default_claim_limit", &RetryPolicy::defaultClaimLimit),
    Field("max_claim_limit", &RetryPolicy::maxClaimLimit)};

// The omitted keys read back as the same empty values: a printer without a network address has
// neither "host" nor "port", and a new record keeps "" and 0 for them.
constexpr auto kPrinterConfig = std::tuple{
    Field("id", &PrinterConfig::id),
    Field("restaurant_id", &PrinterConfig::restaurantID),
    Field("printer_no", &PrinterConfig::printerNo),
    Field("name", &PrinterConfig::name),
    Field("connection_type", &PrinterConfig::connectionType),
    Field("paper_width_mm", &PrinterConfig::paperWidthMM),
    OmitEmpty("host", &PrinterConfig::host),
    OmitEmpty("port", &PrinterConfig::port),
    OmitEmpty("usb_device_id", &PrinterConfig::usbDeviceID),
    Field("status", &PrinterConfig::status)};

// "generated_at" is plain text here, so its format is not checked on reading, unlike members of
// type Time.
constexpr auto kAgentConfig = std::tuple{
    Field("agent", &AgentConfig::agent), Field("printers", &AgentConfig::printers),
    Field("retry_policy", &AgentConfig::retryPolicy), Field("generated_at", &AgentConfig::generatedAt)};

constexpr auto kPrinterRuntime = std::tuple{
    Field("printer_id", &PrinterRuntime::printerID),
    Field("printer_key", &PrinterRuntime::printerKey),
    Field("name", &PrinterRuntime::name),
    Field("connection_type", &PrinterRuntime::connectionType),
    Field("status", &PrinterRuntime::status),
    OmitEmpty("error_message", &PrinterRuntime::errorMessage),
    OmitEmpty("last_success_at", &PrinterRuntime::lastSuccessAt)};

// Has no printer id: the receiver can match a heartbeat to its printer by "printer_key" only.
constexpr auto kPrinterHeartbeat = std::tuple{
    Field("printer_key", &PrinterHeartbeat::printerKey), Field("status", &PrinterHeartbeat::status),
    OmitEmpty("error_message", &PrinterHeartbeat::errorMessage)};

// "payload_json" is the one raw row: its text is parsed again on each write. An empty "created_at"
// is still written as "", while an empty "lease_expires_at" disappears.
constexpr auto kPrintJob = std::tuple{
    Field("id", &PrintJob::id),
    Field("restaurant_id", &PrintJob::restaurantID),
    Field("print_job_no", &PrintJob::printJobNo),
    Field("printer_id", &PrintJob::printerID),
    Field("job_type", &PrintJob::jobType),
    Field("status", &PrintJob::status),
    Raw("payload_json", &PrintJob::payloadJSON),
    OmitEmpty("claim_generation", &PrintJob::claimGeneration),
    OmitEmpty("lease_expires_at", &PrintJob::leaseExpiresAt),
    Field("created_at", &PrintJob::createdAt),
    OmitEmpty("last_failure_stage", &PrintJob::lastFailureStage),
    OmitEmpty("last_failure_code", &PrintJob::lastFailureCode)};

// The undecodable list has no row, so decoding through this table never fills it. One bad element
// of "items" fails the whole result, with its index in the error, and "total" is not compared with
// the number of items.
constexpr auto kClaimResult = std::tuple{
    Field("items", &ClaimResult::items), Field("total", &ClaimResult::total),
    Field("lease_expires_at", &ClaimResult::leaseExpiresAt)};

constexpr auto kJobHistoryResult = std::tuple{
    Field("items", &JobHistoryResult::items), Field("total", &JobHistoryResult::total)};

// Any state text is accepted; recovery decides what an unknown state means.
constexpr auto kJournalEntry = std::tuple{
    Field("job", &JournalEntry::job), Field("state", &JournalEntry::state),
    Field("printer_id", &JournalEntry::printerID), Field("updated_at", &JournalEntry::updatedAt)};

// "updated_at" is text here but a Time in the journal entry, so the same key follows different
// rules in the two records.
constexpr auto kUSBMapping = std::tuple{
    Field("printer_id", &USBMapping::printerID), Field("queue_name", &USBMapping::queueName),
    Field("updated_at", &USBMapping::updatedAt)};

// A width of 0 and a width that was never given look the same on the wire, since both leave the
// key out.
constexpr auto kPrintColumn = std::tuple{
    Field("text", &PrintColumn::text), OmitEmpty("width", &PrintColumn::width),
    OmitEmpty("align", &PrintColumn::align), OmitEmpty("bold", &PrintColumn::bold)};

// Only "type" is always written, so a block with nothing else set becomes an object with that one
// key. "columns" elements go through the column table, "details" elements through the plain string
// overloads below.
constexpr auto kPrintBlock = std::tuple{
    Field("type", &PrintBlock::type),
    OmitEmpty("text", &PrintBlock::text),
    OmitEmpty("align", &PrintBlock::align),
    OmitEmpty("size", &PrintBlock::size),
    OmitEmpty("bold", &PrintBlock::bold),
    OmitEmpty("left", &PrintBlock::left),
    OmitEmpty("right", &PrintBlock::right),
    OmitEmpty("columns", &PrintBlock::columns),
    OmitEmpty("details", &PrintBlock::details),
    OmitEmpty("image_url", &PrintBlock::imageURL),
    OmitEmpty("image_width_dots", &PrintBlock::imageWidth),
    OmitEmpty("data", &PrintBlock::data)};

// An empty "blocks" is written as null and not left out. The schema version is only carried; no
// value of it is refused here.
constexpr auto kPrintDocument = std::tuple{
    Field("schema_version", &PrintDocument::schemaVersion),
    Field("kind", &PrintDocument::kind),
    Field("paper_width_mm", &PrintDocument::paperWidthMM),
    Field("locale", &PrintDocument::locale),
    OmitEmpty("is_test", &PrintDocument::isTest),
    OmitEmpty("is_reprint", &PrintDocument::isReprint),
    Field("blocks", &PrintDocument::blocks)};

// Wraps the document in an object with one member, {"document":{...}}, the form whose encoded text
// can serve as a job's raw payload.
constexpr auto kPrintDocumentPayload = std::tuple{Field("document", &PrintDocumentPayload::document)};

constexpr auto kServiceSnapshot = std::tuple{
    Field("paired", &ServiceSnapshot::paired),
    OmitEmpty("agent_name", &ServiceSnapshot::agentName),
    OmitEmpty("restaurant_id", &ServiceSnapshot::restaurantID),
    Field("cloud_online", &ServiceSnapshot::cloudOnline),
    Field("service_online", &ServiceSnapshot::serviceOnline),
    Field("printers", &ServiceSnapshot::printers),
    Field("pending_jobs", &ServiceSnapshot::pendingJobs),
    Field("uncertain_jobs", &ServiceSnapshot::uncertainJobs),
    OmitEmpty("recent_jobs", &ServiceSnapshot::recentJobs),
    OmitEmpty("last_heartbeat_at", &ServiceSnapshot::lastHeartbeatAt),
    OmitEmpty("last_error", &ServiceSnapshot::lastError),
    Field("version", &ServiceSnapshot::version),
    Field("updated_at", &ServiceSnapshot::updatedAt),
    OmitEmpty("usb_mappings", &ServiceSnapshot::usbMappings),
    OmitEmpty("credentials_refused", &ServiceSnapshot::credentialsRefused)};

}  // namespace

// The local static is built once, on the first call and safely across threads. Each call returns
// that same object, which recognition by identity depends on; a fresh error with the same message
// would not match.
const Error& ErrNotConfigured() {
  static const Error err = Error::Sentinel("print agent is not configured");
  return err;
}

PrinterHeartbeat HeartbeatOf(const PrinterRuntime& runtime) {
  PrinterHeartbeat out;
  out.printerKey = runtime.printerKey;
  const std::string_view s = runtime.status;
  // The comparison is exact, so "Online", an empty text or any other state becomes "unknown". A
  // status that already is "unknown" needs no test of its own, as the fallback gives the same
  // text.
  out.status = (s == kStatusOnline || s == kStatusOffline || s == kStatusError)
                   ? runtime.status
                   : std::string(kStatusUnknown);
  // Copied whatever the status became, so a message survives even when its status was replaced by
  // "unknown".
  out.errorMessage = runtime.errorMessage;
  return out;
}

// List elements.

json::Value ToJson(const std::string& v) { return v; }
// The value stays an unsigned integer, so identifiers above the signed 64-bit maximum are written
// exactly.
json::Value ToJson(uint64_t v) { return v; }

// List readers start each element from an empty value, so a null element is kept as "": ["a",null]
// reads as two texts, not one.
Status FromJson(const json::Value& j, std::string& out) {
  if (j.is_null()) return OkStatus();
  if (!j.is_string()) return Err(Errorf("cannot decode {} into string", json::KindName(j)));
  out = j.get<std::string>();
  return OkStatus();
}

Status FromJson(const json::Value& j, uint64_t& out) {
  if (j.is_null()) return OkStatus();
  // This test must come first, because the library's is_number_integer is also true for unsigned
  // values: 18446744073709551615 would otherwise be read as signed, turn into -1 and be refused.
  if (j.is_number_unsigned()) {
    out = j.get<uint64_t>();
  } else if (j.is_number_integer()) {
    // Reached by values held as signed, such as a negative number from the parser or an int set by
    // code: 5 is accepted and -1 is an error. The check for negatives makes the cast below exact.
    const auto i = j.get<int64_t>();
    if (i < 0) return Err(Errorf("cannot decode number {} into uint64", i));
    out = static_cast<uint64_t>(i);
  } else if (j.is_number_float()) {
    // Whole numbers in floating form, such as 7.0, are refused too. The library's parser also
    // turns integers too large for 64 bits into floats, so those fail here instead of being
    // rounded to another identifier.
    return Err(Errorf("cannot decode number {} into uint64", j.dump()));
  } else {
    return Err(Errorf("cannot decode {} into uint64", json::KindName(j)));
  }
  return OkStatus();
}

// Records, each through its table.

json::Value ToJson(const Credentials& v) { return codec::Encode(v, kCredentials); }
// As in all the readers below, the name given here starts the field path in errors. Decoding stops
// at the first bad field, and the fields before it are already stored, so after a failure `out`
// may be half filled and should be discarded.
Status FromJson(const json::Value& j, Credentials& out) { return codec::Decode(j, "Credentials", kCredentials, out); }

json::Value ToJson(const Agent& v) { return codec::Encode(v, kAgent); }
Status FromJson(const json::Value& j, Agent& out) { return codec::Decode(j, "Agent", kAgent, out); }

json::Value ToJson(const PairResult& v) { return codec::Encode(v, kPairResult); }
// The nested agent is read in place by the Agent overload, and an error inside it is wrapped with
// the path of the "agent" field.
Status FromJson(const json::Value& j, PairResult& out) { return codec::Decode(j, "PairResult", kPairResult, out); }

json::Value ToJson(const RetryPolicy& v) { return codec::Encode(v, kRetryPolicy); }
Status FromJson(const json::Value& j, RetryPolicy& out) { return codec::Decode(j, "RetryPolicy", kRetryPolicy, out); }

json::Value ToJson(const PrinterConfig& v) { return codec::Encode(v, kPrinterConfig); }
Status FromJson(const json::Value& j, PrinterConfig& out) { return codec::Decode(j, "PrinterConfig", kPrinterConfig, out); }

json::Value ToJson(const AgentConfig& v) { return codec::Encode(v, kAgentConfig); }
// A missing or null "printers" leaves the list in `out` as it was, so start from a new record to
// get an empty one. A list that is present replaces the old one only after all its elements were
// read.
Status FromJson(const json::Value& j, AgentConfig& out) { return codec::Decode(j, "AgentConfig", kAgentConfig, out); }

json::Value ToJson(const PrinterRuntime& v) { return codec::Encode(v, kPrinterRuntime); }
Status FromJson(const json::Value& j, PrinterRuntime& out) { return codec::Decode(j, "PrinterRuntime", kPrinterRuntime, out); }

json::Value ToJson(const PrinterHeartbeat& v) { return codec::Encode(v, kPrinterHeartbeat); }
Status FromJson(const json::Value& j, PrinterHeartbeat& out) { return codec::Decode(j, "PrinterHeartbeat", kPrinterHeartbeat, out); }

json::Value ToJson(const PrintJob& v) { return codec::Encode(v, kPrintJob); }
Status FromJson(const json::Value& j, PrintJob& out) { return codec::Decode(j, "PrintJob", kPrintJob, out); }

json::Value ToJson(const ClaimResult& v) { return codec::Encode(v, kClaimResult); }
Status FromJson(const json::Value& j, ClaimResult& out) { return codec::Decode(j, "ClaimResult", kClaimResult, out); }

json::Value ToJson(const JobHistoryResult& v) { return codec::Encode(v, kJobHistoryResult); }
Status FromJson(const json::Value& j, JobHistoryResult& out) { return codec::Decode(j, "JobHistoryResult", kJobHistoryResult, out); }

json::Value ToJson(const JournalEntry& v) { return codec::Encode(v, kJournalEntry); }
// The readError member has no row in the table, so reading leaves it untouched.
Status FromJson(const json::Value& j, JournalEntry& out) { return codec::Decode(j, "JournalEntry", kJournalEntry, out); }

json::Value ToJson(const USBMapping& v) { return codec::Encode(v, kUSBMapping); }
Status FromJson(const json::Value& j, USBMapping& out) { return codec::Decode(j, "USBMapping", kUSBMapping, out); }

json::Value ToJson(const PrintColumn& v) { return codec::Encode(v, kPrintColumn); }
Status FromJson(const json::Value& j, PrintColumn& out) { return codec::Decode(j, "PrintColumn", kPrintColumn, out); }

json::Value ToJson(const PrintBlock& v) { return codec::Encode(v, kPrintBlock); }
Status FromJson(const json::Value& j, PrintBlock& out) { return codec::Decode(j, "PrintBlock", kPrintBlock, out); }

json::Value ToJson(const PrintDocument& v) { return codec::Encode(v, kPrintDocument); }
Status FromJson(const json::Value& j, PrintDocument& out) { return codec::Decode(j, "PrintDocument", kPrintDocument, out); }

json::Value ToJson(const PrintDocumentPayload& v) { return codec::Encode(v, kPrintDocumentPayload); }
Status FromJson(const json::Value& j, PrintDocumentPayload& out) { return codec::Decode(j, "PrintDocumentPayload", kPrintDocumentPayload, out); }

json::Value ToJson(const ServiceSnapshot& v) { return codec::Encode(v, kServiceSnapshot); }
// Decodes each printer and recent job with its own reader, so one malformed job fails the whole
// snapshot.
Status FromJson(const json::Value& j, ServiceSnapshot& out) { return codec::Decode(j, "ServiceSnapshot", kServiceSnapshot, out); }

}  // namespace calverin::model
