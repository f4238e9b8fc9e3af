/*
 * Pins down the JSON form of the model records in both directions. Shared samples and their exact
 * texts feed the first tests: Encode is compared with the text, then Decode followed by Encode
 * must give the text back. Later tests leave the canonical form and cover what the decoder
 * tolerates (unknown keys, nulls, other letter case, broken UTF-8) and what it refuses, with the
 * full error message. A job's payload gets its own tests because it is held as JSON text in the
 * struct but embedded as a value in the output. The last tests cover the heartbeat status, plain
 * lists and error identity.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "model/records.h"

namespace calverin::model {
namespace {

using namespace std::chrono;

// The largest 64-bit unsigned value. A double holds whole numbers exactly only up to 2^53, so an
// identifier that passed through one would come out with other digits.
constexpr uint64_t kMax = UINT64_MAX;

// Re-encodes `text` after decoding it as T: the identity on a record's canonical encoding.
template <typename T>
std::string roundTrip(std::string_view text) {
  // A decoding failure is returned as text, so the caller's comparison fails and shows the reason
  // in the same message.
  auto decoded = Decode<T>(text);
  if (!decoded) return "error: " + decoded.error().Message();
  return Encode(*decoded);
}

// The job whose encoding is kFullJob, so a change to one needs the same change in the other. The
// identifiers count down from kMax, so two fields that were swapped would not go unnoticed.
PrintJob fullJob() {
  PrintJob job;
  job.id = kMax;
  job.restaurantID = kMax - 1;
  job.printJobNo = "PJ-0001";
  job.printerID = kMax - 2;
  job.jobType = "receipt";
  job.status = "claimed";
  // The text is compact and keeps its key order, because it must reappear unchanged inside the
  // encoded job.
  job.payloadJSON = R"({"document":{"schema_version":1,"blocks":[{"type":"separator"}]}})";
  job.claimGeneration = kMax - 3;
  job.leaseExpiresAt = "2026-12-14T09:31:00Z";
  job.createdAt = "2026-12-14T09:30:00Z";
  job.lastFailureStage = "render";
  job.lastFailureCode = "E_FONT";
  return job;
}

// Key order is part of what is compared. The payload stands here as a nested object, not as a
// quoted string.
const char* const kFullJob =
    R"({"id":18446744073709551615,"restaurant_id":18446744073709551614,"print_job_no":"PJ-0001",)"
    R"("printer_id":18446744073709551613,"job_type":"receipt","status":"claimed",)"
    R"("payload_json":{"document":{"schema_version":1,"blocks":[{"type":"separator"}]}},)"
    R"("claim_generation":18446744073709551612,"lease_expires_at":"2026-12-14T09:31:00Z",)"
    R"("created_at":"2026-12-14T09:30:00Z","last_failure_stage":"render","last_failure_code":"E_FONT"})";

// The values are given by position, so a field added or moved in PrinterRuntime shifts them. The
// text that belongs to it is kFullRuntime.
PrinterRuntime fullRuntime() {
  return {kMax, "P1", "Kitchen", "tcp", "error", "connection refused", "2026-12-14T09:00:00Z"};
}

const char* const kFullRuntime =
    R"({"printer_id":18446744073709551615,"printer_key":"P1","name":"Kitchen",)"
    R"("connection_type":"tcp","status":"error","error_message":"connection refused",)"
    R"("last_success_at":"2026-12-14T09:00:00Z"})";

// The fraction is 120 ms but is written as ".12", since trailing zeros are dropped: the encoded
// time is 2026-12-14T09:30:05.12Z.
const Time kUpdated = sys_days{2026y / 12 / 14} + 9h + 30min + 5s + 120ms;

// Every record kind, fully set and with its zero value: the exact text, key order included.
TEST(RecordEncoding, GoldenTextPerRecord) {
  Agent agent{kMax, kMax, "A-7", "Front desk", "active"};
  const std::string agentText =
      R"({"id":18446744073709551615,"restaurant_id":18446744073709551615,"agent_no":"A-7",)"
      R"("name":"Front desk","status":"active"})";
  // The connection type is in capitals on purpose or not, but the encoder leaves it as it is:
  // "TCP" appears unchanged in the text.
  PrinterConfig printer{kMax, 3, "P1", "Kitchen", "TCP", 80, "10.0.0.9", 9100, "usb#1", "active"};
  const std::string printerText =
      R"({"id":18446744073709551615,"restaurant_id":3,"printer_no":"P1","name":"Kitchen",)"
      R"("connection_type":"TCP","paper_width_mm":80,"host":"10.0.0.9","port":9100,)"
      R"("usb_device_id":"usb#1","status":"active"})";
  PrintBlock item;
  item.type = "item";
  item.text = "Tea";
  item.align = "center";
  item.size = "large";
  item.bold = true;
  item.left = "L";
  item.right = "R";
  // The second column has no width, no alignment and no bold, so only its text is written:
  // {"text":"Tea"}. The text key stays even when it is empty, as the zero column in the table
  // shows.
  item.columns = {{"2x", 1, "left", true}, {"Tea", 0, "", false}};
  item.details = {"no sugar", "hot"};
  item.imageURL = "https://img.example/a.png";
  item.imageWidth = 384;
  item.data = "qr";
  const std::string itemText =
      R"({"type":"item","text":"Tea","align":"center","size":"large","bold":true,"left":"L",)"
      R"("right":"R","columns":[{"text":"2x","width":1,"align":"left","bold":true},{"text":"Tea"}],)"
      R"("details":["no sugar","hot"],"image_url":"https://img.example/a.png",)"
      R"("image_width_dots":384,"data":"qr"})";
  PrintDocument doc{1, "receipt", 58, "en", true, true, {item}};
  PrintBlock separator;
  separator.type = "separator";
  // Only these three fields are set. The lists and counters that the encoder writes in any case
  // appear as null and 0.
  ServiceSnapshot unpaired;
  unpaired.serviceOnline = true;
  unpaired.version = "0.1.0.5";
  unpaired.updatedAt = kUpdated;
  // Filled by position, in the order of the keys in the expected text. The pending and uncertain
  // counts are 2 and 1, so an exchange of the two would show, and the last true is
  // credentials_refused.
  ServiceSnapshot snapshot{true,  "Front desk", kMax, true, true, {fullRuntime()}, 2, 1,
                           {fullJob()}, "2026-12-14T09:29:40Z", "The printer is offline.",
                           "0.1.0.5", kUpdated, {USBMapping{7, "Kitchen-USB", "2026-12-14T09:00:00Z"}}, true};

  // Each record is encoded while the table is built. The zero rows fix which keys are optional: a
  // printer without host, port and USB device loses those keys, while its empty name stays. A list
  // whose key is required is written as null when empty, as in "items":null, and an unset time as
  // 0001-01-01T00:00:00Z.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"Credentials", Encode(Credentials{kMax, "tok", kMax, "Front desk"}),
       R"({"agent_id":18446744073709551615,"agent_token":"tok","restaurant_id":18446744073709551615,)"
       R"("agent_name":"Front desk"})"},
      {"Credentials zero", Encode(Credentials{}),
       R"({"agent_id":0,"agent_token":"","restaurant_id":0,"agent_name":""})"},
      {"Agent", Encode(agent), agentText},
      {"PairResult", Encode(PairResult{agent, "tok", "Bearer"}),
       R"({"agent":)" + agentText + R"(,"agent_token":"tok","token_type":"Bearer"})"},
      {"RetryPolicy", Encode(RetryPolicy{-1, 5, 20}),
       R"({"lease_duration_seconds":-1,"default_claim_limit":5,"max_claim_limit":20})"},
      {"PrinterConfig", Encode(printer), printerText},
      {"PrinterConfig zero", Encode(PrinterConfig{}),
       R"({"id":0,"restaurant_id":0,"printer_no":"","name":"","connection_type":"",)"
       R"("paper_width_mm":0,"status":""})"},
      {"AgentConfig", Encode(AgentConfig{agent, {printer}, {60, 5, 20}, "2026-12-14T09:00:00Z"}),
       R"({"agent":)" + agentText + R"(,"printers":[)" + printerText +
           R"(],"retry_policy":{"lease_duration_seconds":60,"default_claim_limit":5,)"
           R"("max_claim_limit":20},"generated_at":"2026-12-14T09:00:00Z"})"},
      {"AgentConfig zero", Encode(AgentConfig{}),
       R"({"agent":{"id":0,"restaurant_id":0,"agent_no":"","name":"","status":""},"printers":null,)"
       R"("retry_policy":{"lease_duration_seconds":0,"default_claim_limit":0,"max_claim_limit":0},)"
       R"("generated_at":""})"},
      {"PrinterRuntime", Encode(fullRuntime()), kFullRuntime},
      {"PrinterHeartbeat", Encode(PrinterHeartbeat{"P1", "error", "boom"}),
       R"({"printer_key":"P1","status":"error","error_message":"boom"})"},
      {"PrinterHeartbeat zero", Encode(PrinterHeartbeat{}), R"({"printer_key":"","status":""})"},
      {"PrintJob", Encode(fullJob()), kFullJob},
      {"PrintJob zero", Encode(PrintJob{}),
       R"({"id":0,"restaurant_id":0,"print_job_no":"","printer_id":0,"job_type":"","status":"",)"
       R"("created_at":""})"},
      {"ClaimResult", Encode(ClaimResult{{fullJob()}, 1, "2026-12-14T09:31:00Z", {}}),
       std::string(R"({"items":[)") + kFullJob + R"(],"total":1,"lease_expires_at":"2026-12-14T09:31:00Z"})"},
      {"ClaimResult zero", Encode(ClaimResult{}), R"({"items":null,"total":0,"lease_expires_at":""})"},
      {"JobHistoryResult", Encode(JobHistoryResult{{fullJob()}, 7}),
       std::string(R"({"items":[)") + kFullJob + R"(],"total":7})"},
      {"JournalEntry", Encode(JournalEntry{fullJob(), "printing", kMax, kUpdated, {}}),
       std::string(R"({"job":)") + kFullJob +
           R"(,"state":"printing","printer_id":18446744073709551615,"updated_at":"2026-12-14T09:30:05.12Z"})"},
      {"JournalEntry zero", Encode(JournalEntry{}),
       R"({"job":{"id":0,"restaurant_id":0,"print_job_no":"","printer_id":0,"job_type":"",)"
       R"("status":"","created_at":""},"state":"","printer_id":0,"updated_at":"0001-01-01T00:00:00Z"})"},
      {"USBMapping", Encode(USBMapping{kMax, "EPSON TM-T20", "2026-12-14T09:00:00Z"}),
       R"({"printer_id":18446744073709551615,"queue_name":"EPSON TM-T20","updated_at":"2026-12-14T09:00:00Z"})"},
      {"PrintColumn zero", Encode(PrintColumn{}), R"({"text":""})"},
      {"PrintBlock", Encode(item), itemText},
      {"PrintBlock zero", Encode(separator), R"({"type":"separator"})"},
      {"PrintDocumentPayload", Encode(PrintDocumentPayload{doc}),
       R"({"document":{"schema_version":1,"kind":"receipt","paper_width_mm":58,"locale":"en",)"
       R"("is_test":true,"is_reprint":true,"blocks":[)" + itemText + "]}}"},
      {"PrintDocument zero", Encode(PrintDocument{}),
       R"({"schema_version":0,"kind":"","paper_width_mm":0,"locale":"","blocks":null})"},
      {"ServiceSnapshot", Encode(snapshot),
       std::string(R"({"paired":true,"agent_name":"Front desk","restaurant_id":18446744073709551615,)"
                   R"("cloud_online":true,"service_online":true,"printers":[)") +
           kFullRuntime + R"(],"pending_jobs":2,"uncertain_jobs":1,"recent_jobs":[)" + kFullJob +
           R"(],"last_heartbeat_at":"2026-12-14T09:29:40Z","last_error":"The printer is offline.",)"
           R"("version":"0.1.0.5","updated_at":"2026-12-14T09:30:05.12Z",)"
           R"("usb_mappings":[{"printer_id":7,"queue_name":"Kitchen-USB","updated_at":"2026-12-14T09:00:00Z"}],)"
           R"("credentials_refused":true})"},
      // An unpaired service: the identity, history and problem keys are left out entirely.
      {"ServiceSnapshot unpaired", Encode(unpaired),
       R"({"paired":false,"cloud_online":false,"service_online":true,"printers":null,)"
       R"("pending_jobs":0,"uncertain_jobs":0,"version":"0.1.0.5","updated_at":"2026-12-14T09:30:05.12Z"})"},
  };
  // The texts are compared as strings, so a changed key order or escape fails even where the JSON
  // value is the same.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Decoding a canonical text and encoding it again gives the same text: identifiers up to
// 2^64-1, nested records, lists and time values survive unchanged in every record.
TEST(RecordDecoding, CanonicalTextsRoundTrip) {
  // The function member hides the record type, so that one table can hold them all. The texts are
  // in the form the encoder itself writes: an optional key with an empty value would be lost on
  // the way back and fail the comparison. The retry policy carries both ends of the signed 64-bit
  // range, and the journal time a single nanosecond.
  struct Case {
    const char* name;
    std::function<std::string(std::string_view)> roundTrip;
    std::string text;
  } cases[] = {
      {"Credentials", roundTrip<Credentials>,
       R"({"agent_id":18446744073709551615,"agent_token":"t","restaurant_id":18446744073709551615,"agent_name":"n"})"},
      {"PairResult", roundTrip<PairResult>,
       R"({"agent":{"id":18446744073709551615,"restaurant_id":18446744073709551615,"agent_no":"1",)"
       R"("name":"n","status":"s"},"agent_token":"t","token_type":"Bearer"})"},
      {"AgentConfig", roundTrip<AgentConfig>,
       R"({"agent":{"id":18446744073709551615,"restaurant_id":1,"agent_no":"","name":"","status":""},)"
       R"("printers":[{"id":18446744073709551615,"restaurant_id":18446744073709551615,"printer_no":"P",)"
       R"("name":"","connection_type":"usb","paper_width_mm":58,"status":""}],)"
       R"("retry_policy":{"lease_duration_seconds":9223372036854775807,"default_claim_limit":-9223372036854775808,)"
       R"("max_claim_limit":0},"generated_at":"x"})"},
      {"PrinterRuntime", roundTrip<PrinterRuntime>, kFullRuntime},
      {"PrintJob", roundTrip<PrintJob>, kFullJob},
      {"ClaimResult", roundTrip<ClaimResult>,
       std::string(R"({"items":[)") + kFullJob + "," + kFullJob + R"(],"total":2,"lease_expires_at":""})"},
      {"JobHistoryResult", roundTrip<JobHistoryResult>, std::string(R"({"items":[)") + kFullJob + R"(],"total":1})"},
      {"JournalEntry", roundTrip<JournalEntry>,
       std::string(R"({"job":)") + kFullJob +
           R"(,"state":"printed_pending_ack","printer_id":18446744073709551615,"updated_at":"2026-12-14T09:30:05.000000001Z"})"},
      {"USBMapping", roundTrip<USBMapping>,
       R"({"printer_id":18446744073709551615,"queue_name":"q","updated_at":""})"},
      {"ServiceSnapshot", roundTrip<ServiceSnapshot>,
       std::string(R"({"paired":true,"restaurant_id":18446744073709551615,"cloud_online":false,)"
                   R"("service_online":true,"printers":[)") +
           kFullRuntime + R"(],"pending_jobs":0,"uncertain_jobs":3,"recent_jobs":[)" + kFullJob +
           R"(],"version":"v","updated_at":"2026-12-14T09:30:05Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.roundTrip(c.text), c.text) << c.name;

  // A round trip alone would pass if two keys were exchanged in both directions, so the decoded
  // job is also compared field by field with the struct.
  auto job = Decode<PrintJob>(kFullJob);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(*job, fullJob());
}

TEST(RecordDecoding, PayloadIsKeptAsRawJson) {
  // As the cloud sends it: white space, escapes and nesting of its own choosing.
  const std::string claim =
      R"({"items":[{"id":5,"payload_json": {"document": {"schema_version": 1, "kind": "receipt",)"
      R"( "blocks": [{"type": "text", "text": "Fish \u0026 chips <1>", "x": [1.5, null, false]}]}},)"
      R"("created_at":"c"}, {"id":6}],"total":2})";
  // The input differs from the stored form in its blanks and in its bare "<" and ">", so the
  // comparison below shows what the decoder does to a payload.
  auto result = Decode<ClaimResult>(claim);
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_EQ(result->items.size(), 2u);
  const PrintJob& job = result->items[0];
  EXPECT_EQ(job.payloadJSON,
            R"({"document":{"schema_version":1,"kind":"receipt","blocks":[{"type":"text",)"
            R"("text":"Fish \u0026 chips \u003c1\u003e","x":[1.5,null,false]}]}})");
  EXPECT_EQ(result->items[1].payloadJSON, "");

  // Through a journal entry and back: the same JSON value, embedded as an object.
  JournalEntry entry{job, std::string(kJournalClaimed), job.printerID, kUpdated, {}};
  // The entry holds its own copy of the job, so encoding and decoding it leaves the claim result
  // above untouched.
  const std::string stored = Encode(entry);
  // The brace after the key proves that the payload is embedded as an object. Written as text it
  // would begin with a quote and escaped quotes.
  EXPECT_NE(stored.find(R"("payload_json":{"document":)"), std::string::npos) << stored;
  auto back = Decode<JournalEntry>(stored);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, entry);
  // Both sides are parsed before comparing, since the stored text and the claim differ in blanks
  // and escapes but must mean the same value.
  EXPECT_EQ(*json::Decode(back->job.payloadJSON), json::Decode(claim)->at("items")[0].at("payload_json"));

  // Reading the payload as a document is a second decoding step, which resolves the escapes to
  // plain characters and passes over the block's unknown "x".
  auto doc = Decode<PrintDocumentPayload>(back->job.payloadJSON);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(doc->document.blocks.at(0).text, "Fish & chips <1>");

  // Null and absent payloads read as no payload, and no payload writes no key.
  auto nullPayload = Decode<PrintJob>(R"({"id":1,"payload_json":null})");
  ASSERT_TRUE(nullPayload);
  EXPECT_EQ(nullPayload->payloadJSON, "");
  EXPECT_EQ(Encode(*nullPayload).find("payload_json"), std::string::npos);
}

TEST(RecordEncoding, UnparsablePayloadTextIsWrittenAsAString) {
  // Not one JSON value: the output stays valid JSON and a document reader refuses it.
  for (const std::string& bad :
       std::vector<std::string>{"{\"document\":", "{} {}", "not json", std::string(600, '[')}) {
    // Only the id and the payload are set, so the payload is the one thing that could make the
    // output invalid.
    PrintJob job;
    job.id = 1;
    job.payloadJSON = bad;
    const auto j = ToJson(job);
    ASSERT_TRUE(j.at("payload_json").is_string()) << bad;
    // The text must survive whole inside the JSON string, so that nothing is lost when it could
    // not be parsed.
    EXPECT_EQ(j.at("payload_json").get<std::string>(), bad);
    // After the round trip the payload is a quoted JSON string, for example "not json" with its
    // quotes. It parses, but it is no object, so decoding it as a document fails.
    auto back = Decode<PrintJob>(Encode(job));
    ASSERT_TRUE(back);
    EXPECT_FALSE(Decode<PrintDocumentPayload>(back->payloadJSON)) << bad;
  }
  // A scalar or surrounding white space is still a JSON value.
  PrintJob job;
  // The blank and the newline are allowed around a JSON value, so the payload becomes the number
  // 42 and not a string.
  job.payloadJSON = " 42\n";
  EXPECT_EQ(ToJson(job).at("payload_json"), 42);
}

TEST(RecordDecoding, UnknownKeysNullsAndLetterCase) {
  // Names differ from the canonical ones in case on both nesting levels. Null stands for a number,
  // a record and a text, and unknown members hold nested values that have to be skipped whole.
  auto config = Decode<AgentConfig>(
      R"({"AGENT":{"Id":7,"extra":{"deep":[1,2,{"x":null}]}},"Printers":[{"ID":9,"Host":"h",)"
      R"("paper_width_MM":80,"port":null,"new_field":"x"}],"retry_policy":null,"generated_at":null,)"
      R"("unknown":[true]})");
  ASSERT_TRUE(config) << config.error().Message();
  // Starts from the defaults and sets only what the text supplies. A null must leave port at 0 and
  // the retry policy in its default state, or the comparison fails.
  AgentConfig want;
  want.agent.id = 7;
  PrinterConfig printer;
  printer.id = 9;
  printer.paperWidthMM = 80;
  printer.host = "h";
  want.printers.push_back(printer);
  EXPECT_EQ(*config, want);

  // The exact name wins over a case-insensitive match, whatever the member order.
  auto agent = Decode<Agent>(R"({"NAME":"upper","name":"exact","Status":"s"})");
  ASSERT_TRUE(agent);
  // "NAME" comes first in the text, so a decoder that took the first match without regard to case
  // would return "upper".
  EXPECT_EQ(agent->name, "exact");
  EXPECT_EQ(agent->status, "s");

  // A null record or null lists decode as nothing.
  auto empty = Decode<ServiceSnapshot>("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, ServiceSnapshot{});
  auto lists = Decode<PrintBlock>(R"({"type":"item","columns":null,"details":[null,"a"]})");
  ASSERT_TRUE(lists);
  EXPECT_TRUE(lists->columns.empty());
  // A null element of a text list becomes an empty string and keeps its place, so the following
  // elements do not move up. A null in place of the whole list gives an empty list.
  EXPECT_EQ(lists->details, (std::vector<std::string>{"", "a"}));
}

TEST(RecordDecoding, BadInputFailsNamingTheField) {
  // The decoder is held as a function that returns only a status, since the decoded type differs
  // from row to row and the value is not needed.
  struct Case {
    const char* name;
    std::function<Status(std::string_view)> decode;
    std::string text;
    std::string error;
  };
  // Builds the decoder for a table row. The record passed in serves only for its type: the inner
  // function decodes as that type, drops the value and passes on the error.
  auto as = [](auto record) {
    return [](std::string_view text) -> Status {
      auto r = Decode<decltype(record)>(text);
      if (!r) return Err(r.error());
      return OkStatus();
    };
  };
  // The path in a message is built from the outside in, with list positions from zero: items[1] is
  // the second job. A number of the right kind but the wrong range is quoted. 2^64 no longer fits
  // an integer and appears as 1.8446744073709552e+19, while 2^63, one above the signed maximum,
  // still fits an unsigned integer and keeps all its digits. The last two rows fail in the JSON
  // parser, so their messages name no record.
  const Case cases[] = {
      {"string id", as(PrintJob{}), R"({"id":"5"})", "cannot decode string into PrintJob.id of type uint64"},
      {"negative id", as(PrintJob{}), R"({"id":-1})", "cannot decode number -1 into PrintJob.id of type uint64"},
      {"2^64 id", as(Credentials{}), R"({"agent_id":18446744073709551616})",
       "cannot decode number 1.8446744073709552e+19 into Credentials.agent_id of type uint64"},
      {"fraction id", as(USBMapping{}), R"({"printer_id":1.5})",
       "cannot decode number 1.5 into USBMapping.printer_id of type uint64"},
      {"fraction int", as(PrinterConfig{}), R"({"port":1.5})",
       "cannot decode number 1.5 into PrinterConfig.port of type int64"},
      {"int64 overflow", as(ClaimResult{}), R"({"total":9223372036854775808})",
       "cannot decode number 9223372036854775808 into ClaimResult.total of type int64"},
      {"bool as string", as(PrintDocument{}), R"({"is_test":"true"})",
       "cannot decode string into PrintDocument.is_test of type bool"},
      {"text as number", as(PrinterHeartbeat{}), R"({"status":1})",
       "cannot decode number into PrinterHeartbeat.status of type string"},
      {"record not object", as(RetryPolicy{}), "[]", "cannot decode array into RetryPolicy of type object"},
      {"nested not object", as(PairResult{}), R"({"agent":"a"})",
       "cannot decode string into PairResult.agent of type object"},
      {"nested field", as(PairResult{}), R"({"agent":{"id":true}})",
       "PairResult.agent: cannot decode bool into Agent.id of type uint64"},
      {"list not list", as(ClaimResult{}), R"({"items":{}})",
       "cannot decode object into ClaimResult.items of type list"},
      {"list element", as(JobHistoryResult{}), R"({"items":[{"id":1},{"printer_id":"x"}]})",
       "JobHistoryResult.items[1]: cannot decode string into PrintJob.printer_id of type uint64"},
      {"list element not object", as(ServiceSnapshot{}), R"({"printers":[3]})",
       "ServiceSnapshot.printers[0]: cannot decode number into PrinterRuntime of type object"},
      {"deep path", as(PrintDocumentPayload{}),
       R"({"document":{"blocks":[{"type":"item","columns":[{"text":"a"},{"width":"2"}]}]}})",
       "PrintDocumentPayload.document: PrintDocument.blocks[0]: PrintBlock.columns[1]: "
       "cannot decode string into PrintColumn.width of type int64"},
      {"text list element", as(PrintBlock{}), R"({"details":["a",2]})",
       "PrintBlock.details[1]: cannot decode number into string"},
      {"time value", as(JournalEntry{}), R"({"updated_at":5})",
       "cannot decode number into JournalEntry.updated_at of type time"},
      {"truncated", as(Agent{}), R"({"id":1,)", "unexpected end of JSON input"},
      {"too deep", as(JournalEntry{}), R"({"job":{"payload_json":)" + std::string(600, '[') +
                                           std::string(600, ']') + "}}",
       "invalid JSON: nesting too deep"},
  };
  for (const auto& c : cases) {
    auto status = c.decode(c.text);
    // The next line reads the error, which exists only after a failure, so a text that decodes
    // after all must end the test here.
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().Message(), c.error) << c.name;
  }

  auto badTime = Decode<ServiceSnapshot>(R"({"updated_at":"yesterday"})");
  ASSERT_FALSE(badTime);
  // Only the start is compared: it names the record and the field, and what follows describes the
  // time itself.
  EXPECT_TRUE(badTime.error().Message().starts_with("decode ServiceSnapshot.updated_at: "))
      << badTime.error().Message();
}

TEST(RecordDecoding, InvalidUtf8BecomesReplacementCharacters) {
  auto agent = Decode<Agent>("{\"name\":\"caf\xc3\xa9 \xff\xfe\",\"status\":\"\xed\xa0\x80\"}");
  ASSERT_TRUE(agent) << agent.error().Message();
  // The valid two-byte character before the blank is kept, and \xff and \xfe are replaced one by
  // one, which gives two replacement characters.
  EXPECT_EQ(agent->name, "caf\xc3\xa9 \xef\xbf\xbd\xef\xbf\xbd");
  // The three bytes would spell a surrogate, which UTF-8 does not allow. Each byte is replaced
  // separately, so three characters come out, not one.
  EXPECT_EQ(agent->status, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");

  // Text that never came through the decoder is repaired on the way out.
  EXPECT_EQ(Encode(PrinterHeartbeat{"k\xc3", "unknown", ""}),
            R"({"printer_key":"k\ufffd","status":"unknown"})");
}

TEST(JournalEntryDecoding, KeepsUnknownStatesAndTimeFractions) {
  auto entry = Decode<JournalEntry>(
      R"({"job":{"id":3},"state":"half_printed","printer_id":4,"updated_at":"2026-12-14T10:30:05.5+01:00"})");
  ASSERT_TRUE(entry) << entry.error().Message();
  // The state is kept as text and not checked against a list, so an entry with a state this
  // program does not know can still be read without losing it.
  EXPECT_EQ(entry->state, "half_printed");
  EXPECT_EQ(entry->job.id, 3u);
  // The offset is applied on reading: 10:30:05.5 at +01:00 is 09:30:05.5 in UTC. Writing it again
  // uses Z and keeps the half second.
  EXPECT_EQ(entry->updatedAt, sys_days{2026y / 12 / 14} + 9h + 30min + 5s + 500ms);
  EXPECT_EQ(ToJson(*entry).at("updated_at"), "2026-12-14T09:30:05.5Z");

  auto missing = Decode<JournalEntry>(R"({"state":"claimed"})");
  ASSERT_TRUE(missing);
  // A missing time is no error but reads as the zero time, so a caller has to test for it with
  // IsZero.
  EXPECT_TRUE(IsZero(missing->updatedAt));
}

TEST(Heartbeat, MapsRuntimeStatusToTheFourWireValues) {
  // Only the exact lower-case words pass. "Online" with a capital and "error " with a trailing
  // blank become "unknown", as does an empty status.
  const std::pair<std::string, std::string> cases[] = {
      {"online", "online"},   {"offline", "offline"}, {"error", "error"},
      {"unknown", "unknown"}, {"", "unknown"},        {"Online", "unknown"},
      {"busy", "unknown"},    {"error ", "unknown"},
  };
  for (const auto& [status, want] : cases) {
    PrinterRuntime runtime = fullRuntime();
    runtime.status = status;
    const PrinterHeartbeat hb = HeartbeatOf(runtime);
    // Only the status is mapped. The printer key and the error message are copied over, even where
    // the status is "online".
    EXPECT_EQ(hb, (PrinterHeartbeat{"P1", want, "connection refused"})) << status;
  }
}

TEST(PlainLists, StringsAndIdentifiers) {
  EXPECT_EQ(Encode(std::vector<std::string>{"a", "<b>"}), R"(["a","\u003cb\u003e"])");
  // An empty plain list is written as null, the same as an empty required list inside a record.
  EXPECT_EQ(Encode(std::vector<uint64_t>{}), "null");
  auto ids = Decode<std::vector<uint64_t>>("[0, 18446744073709551615]");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<uint64_t>{0, kMax}));

  auto bad = Decode<std::vector<uint64_t>>("[1, -2]");
  ASSERT_FALSE(bad);
  // With no record around the list the path is just the position, and -2 is quoted because it is a
  // number outside the range of the type.
  EXPECT_EQ(bad.error().Message(), "[1]: cannot decode number -2 into uint64");
  auto notList = Decode<std::vector<std::string>>(R"({"a":1})");
  ASSERT_FALSE(notList);
  EXPECT_EQ(notList.error().Message(), "cannot decode object into list");
}

// Is looks at the identity of an error and not at its text. Wrapping puts "load credentials: " in
// front and keeps the identity, while a new Error with the very same words is not recognised.
TEST(Errors, NotConfiguredIsRecognisedThroughWrapping) {
  const Error wrapped = Wrap("load credentials", ErrNotConfigured());
  EXPECT_TRUE(Is(wrapped, ErrNotConfigured()));
  EXPECT_EQ(wrapped.Message(), "load credentials: print agent is not configured");
  EXPECT_FALSE(Is(Error("print agent is not configured"), ErrNotConfigured()));
}

}  // namespace
}  // namespace calverin::model
