/*
 * Turns the simulator's whole state into one JSON document and back. StateToJson builds each list
 * from the ToJson overloads and adds or replaces the few members whose stored form differs from
 * the plain record form; StateFromJson checks the format number, then fills a local State through
 * the matching FromJson functions and hands it over only when all of it could be read. The nested
 * model records go through the model's own conversions. Writer and reader share no list of keys,
 * so a field added to a record needs the same key in both.
 */
#include "sim_state.h"

namespace calverin::cloudsim {
namespace {

// The zero time is written as an empty string, which ReadTime turns back into kZeroTime; the two
// must stay a pair, or a job that was never printed would not survive a restart unchanged.
std::string TimeText(Time t) { return IsZero(t) ? std::string() : FormatTimeValue(t); }

Status ReadTime(const json::Value& object, std::string_view key, Time& out) {
  std::string text;
  RETURN_IF_ERROR(json::Read(object, key, key, text));
  if (text.empty()) {
    out = kZeroTime;
    return OkStatus();
  }
  // Any text that is not empty has to parse; a bad time fails the read instead of passing for an
  // unset one.
  ASSIGN_OR_RETURN(out, ParseTime(text), std::string(key));
  return OkStatus();
}

// An absent member leaves out untouched, so the defaults of its type stay in force: a state
// without retry_policy keeps the 60 second lease and the claim limits 5 and 20. A member that is
// present, even null, goes to the model's own reader, which decides whether it is acceptable.
template <typename T>
Status ReadRecord(const json::Value& object, std::string_view key, T& out) {
  const json::Value* member = json::Member(object, key);
  if (member == nullptr) return OkStatus();
  RETURN_IF_ERROR(model::FromJson(*member, out), std::string(key));
  return OkStatus();
}

Status FromJson(const json::Value& j, Report& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, "report"));
  RETURN_IF_ERROR(json::Read(j, "action", "report.action", out.action));
  RETURN_IF_ERROR(json::Read(j, "agent_id", "report.agent_id", out.agentID));
  RETURN_IF_ERROR(json::Read(j, "retry", "report.retry", out.retry));
  RETURN_IF_ERROR(json::Read(j, "message", "report.message", out.message));
  RETURN_IF_ERROR(json::Read(j, "at", "report.at", out.at));
  RETURN_IF_ERROR(json::Read(j, "accepted", "report.accepted", out.accepted));
  return json::Read(j, "result", "report.result", out.result);
}

Status FromJson(const json::Value& j, Job& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, "job"));
  RETURN_IF_ERROR(ReadRecord(j, "job", out.job));
  RETURN_IF_ERROR(json::Read(j, "agent_id", "job.agent_id", out.agentID));
  RETURN_IF_ERROR(ReadTime(j, "lease_expires_at", out.leaseExpiresAt));
  RETURN_IF_ERROR(json::Read(j, "claims", "job.claims", out.claims));
  RETURN_IF_ERROR(json::Read(j, "renewals", "job.renewals", out.renewals));
  RETURN_IF_ERROR(json::Read(j, "completions", "job.completions", out.completions));
  RETURN_IF_ERROR(json::Read(j, "failures", "job.failures", out.failures));
  RETURN_IF_ERROR(json::Read(j, "lease_expiries", "job.lease_expiries", out.leaseExpiries));
  RETURN_IF_ERROR(ReadTime(j, "queued_at", out.queuedAt));
  RETURN_IF_ERROR(ReadTime(j, "printed_at", out.printedAt));
  // A reports member that is absent or not an array leaves the history empty, whereas one bad
  // entry inside the array fails the whole job.
  if (const json::Value* reports = json::Member(j, "reports"); reports && reports->is_array()) {
    for (const auto& r : *reports) {
      Report report;
      RETURN_IF_ERROR(FromJson(r, report), "reports");
      // Entries are appended, so out has to be a fresh Job; array order becomes report order.
      out.reports.push_back(std::move(report));
    }
  }
  return OkStatus();
}

// Also reads token_sha256, which ToJson for an agent leaves out and StateToJson adds. The pairing
// and heartbeat times are plain strings here and are carried over unparsed, unlike the Time fields
// of a job.
Status FromJson(const json::Value& j, Agent& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, "agent"));
  RETURN_IF_ERROR(ReadRecord(j, "agent", out.agent));
  RETURN_IF_ERROR(json::Read(j, "token_sha256", "agent.token_sha256", out.tokenHash));
  RETURN_IF_ERROR(json::Read(j, "device_label", "agent.device_label", out.deviceLabel));
  RETURN_IF_ERROR(json::Read(j, "app_version", "agent.app_version", out.appVersion));
  RETURN_IF_ERROR(json::Read(j, "paired_at", "agent.paired_at", out.pairedAt));
  RETURN_IF_ERROR(json::Read(j, "unpaired_at", "agent.unpaired_at", out.unpairedAt));
  RETURN_IF_ERROR(json::Read(j, "heartbeats", "agent.heartbeats", out.heartbeats));
  // Without an object here the heartbeat keeps its empty defaults, as for an agent that has not
  // sent one.
  if (const json::Value* hb = json::Member(j, "last_heartbeat"); hb && hb->is_object()) {
    RETURN_IF_ERROR(json::Read(*hb, "at", "heartbeat.at", out.lastHeartbeat.at));
    RETURN_IF_ERROR(json::Read(*hb, "app_version", "heartbeat.app_version", out.lastHeartbeat.appVersion));
    RETURN_IF_ERROR(json::Read(*hb, "hostname", "heartbeat.hostname", out.lastHeartbeat.hostname));
    RETURN_IF_ERROR(ReadRecord(*hb, "printers", out.lastHeartbeat.printers));
  }
  return OkStatus();
}

Status FromJson(const json::Value& j, PairingCode& out) {
  RETURN_IF_ERROR(json::ExpectObject(j, "pairing code"));
  RETURN_IF_ERROR(json::Read(j, "pairing_code", "code.pairing_code", out.code));
  RETURN_IF_ERROR(json::Read(j, "agent_name", "code.agent_name", out.agentName));
  RETURN_IF_ERROR(json::Read(j, "created_at", "code.created_at", out.createdAt));
  // Expects the form TimeText writes, which is why StateToJson replaces the expiry that ToJson
  // gives a pairing code.
  RETURN_IF_ERROR(ReadTime(j, "expires_at", out.expiresAt));
  return json::Read(j, "used_by_agent_id", "code.used_by_agent_id", out.usedBy);
}

}  // namespace

json::Value ToJson(const Report& v) {
  json::Value j = json::Value::object();
  j["action"] = v.action;
  j["agent_id"] = v.agentID;
  // The two members mean something for a failure only, so a "complete" report is written without
  // them.
  if (v.action == "fail") {
    j["retry"] = v.retry;
    j["message"] = v.message;
  }
  j["at"] = v.at;
  j["accepted"] = v.accepted;
  j["result"] = v.result;
  return j;
}

json::Value ToJson(const Job& v) {
  json::Value j = json::Value::object();
  j["job"] = model::ToJson(v.job);
  j["agent_id"] = v.agentID;
  j["lease_expires_at"] = TimeText(v.leaseExpiresAt);
  j["claims"] = v.claims;
  j["renewals"] = v.renewals;
  j["completions"] = v.completions;
  j["failures"] = v.failures;
  j["lease_expiries"] = v.leaseExpiries;
  j["queued_at"] = TimeText(v.queuedAt);
  j["printed_at"] = TimeText(v.printedAt);
  json::Value reports = json::Value::array();
  for (const auto& r : v.reports) reports.push_back(ToJson(r));
  j["reports"] = std::move(reports);
  return j;
}

// The token hash is deliberately absent from this form, so output built from it does not carry the
// hash; StateToJson adds it for the stored document alone.
json::Value ToJson(const Agent& v) {
  json::Value j = json::Value::object();
  j["agent"] = model::ToJson(v.agent);
  j["device_label"] = v.deviceLabel;
  j["app_version"] = v.appVersion;
  j["paired_at"] = v.pairedAt;
  j["unpaired_at"] = v.unpairedAt;
  j["heartbeats"] = v.heartbeats;
  json::Value hb = json::Value::object();
  hb["at"] = v.lastHeartbeat.at;
  hb["app_version"] = v.lastHeartbeat.appVersion;
  hb["hostname"] = v.lastHeartbeat.hostname;
  hb["printers"] = model::ToJson(v.lastHeartbeat.printers);
  j["last_heartbeat"] = std::move(hb);
  return j;
}

json::Value ToJson(const PairingCode& v) {
  json::Value j = json::Value::object();
  j["pairing_code"] = v.code;
  j["agent_name"] = v.agentName;
  j["created_at"] = v.createdAt;
  // Uses FormatTextTime where the other times in this file use TimeText; an unset expiry is an
  // empty string in both forms.
  j["expires_at"] = IsZero(v.expiresAt) ? std::string() : FormatTextTime(v.expiresAt);
  j["used_by_agent_id"] = v.usedBy;
  return j;
}

json::Value StateToJson(const State& state) {
  json::Value j = json::Value::object();
  j["format"] = 1;
  j["restaurant_id"] = state.restaurantID;
  j["next_agent_id"] = state.nextAgentID;
  j["next_job_id"] = state.nextJobID;
  j["retry_policy"] = model::ToJson(state.retryPolicy);
  json::Value agents = json::Value::array();
  // The map key is not written separately: it is the id inside the record, and StateFromJson
  // rebuilds the map from there. Codes and jobs work the same way.
  for (const auto& [id, agent] : state.agents) {
    json::Value a = ToJson(agent);
    a["token_sha256"] = agent.tokenHash;
    agents.push_back(std::move(a));
  }
  j["agents"] = std::move(agents);
  json::Value codes = json::Value::array();
  for (const auto& [code, c] : state.codes) {
    json::Value cj = ToJson(c);
    // Overwrites the expiry text ToJson has just set, so that the stored value is in the form
    // ReadTime is paired with.
    cj["expires_at"] = TimeText(c.expiresAt);
    codes.push_back(std::move(cj));
  }
  j["pairing_codes"] = std::move(codes);
  json::Value printers = json::Value::array();
  for (const auto& p : state.printers) printers.push_back(model::ToJson(p));
  j["printers"] = std::move(printers);
  json::Value jobs = json::Value::array();
  for (const auto& [id, job] : state.jobs) jobs.push_back(ToJson(job));
  j["jobs"] = std::move(jobs);
  json::Value answers = json::Value::array();
  // Written front to back, so the oldest answer comes first and loading by push_back restores the
  // same order.
  for (const auto& a : state.answers) {
    json::Value aj = json::Value::object();
    aj["agent_id"] = a.agentID;
    aj["key"] = a.key;
    aj["fingerprint"] = a.fingerprint;
    aj["status"] = a.status;
    aj["body"] = a.body;
    aj["at"] = TimeText(a.at);
    answers.push_back(std::move(aj));
  }
  j["idempotent_answers"] = std::move(answers);
  return j;
}

Result<State> StateFromJson(const json::Value& j) {
  State state;
  RETURN_IF_ERROR(json::ExpectObject(j, "state"));
  // Starts at 0, which is no known format, so a number that the read leaves unset is refused
  // below. The check comes before the other members because their meaning depends on the format.
  int64_t format = 0;
  RETURN_IF_ERROR(json::Read(j, "format", "state.format", format));
  if (format != 1) return Err(Errorf("unknown state format {}", format));
  RETURN_IF_ERROR(json::Read(j, "restaurant_id", "state.restaurant_id", state.restaurantID));
  // Both counters are taken as stored, not worked out from the highest id in the lists, so they
  // have to be saved together with the records they number.
  RETURN_IF_ERROR(json::Read(j, "next_agent_id", "state.next_agent_id", state.nextAgentID));
  RETURN_IF_ERROR(json::Read(j, "next_job_id", "state.next_job_id", state.nextJobID));
  RETURN_IF_ERROR(ReadRecord(j, "retry_policy", state.retryPolicy));
  // Runs take on the items of one list in order and stops at the first error, passing the list's
  // key along with it. An absent or null list counts as empty; any other type that is not an array
  // is refused.
  auto each = [&](std::string_view key, auto&& take) -> Status {
    const json::Value* list = json::Member(j, key);
    if (list == nullptr || list->is_null()) return OkStatus();
    if (!list->is_array()) return Err(Errorf("state.{} is not a list", key));
    for (const auto& item : *list) RETURN_IF_ERROR(take(item), std::string(key));
    return OkStatus();
  };
  RETURN_IF_ERROR(each("agents", [&](const json::Value& item) -> Status {
    Agent agent;
    RETURN_IF_ERROR(FromJson(item, agent));
    // The index is evaluated before the assignment moves the record, so the id is still intact
    // when it is used as the key. If two items share an id, the later one replaces the earlier.
    state.agents[agent.agent.id] = std::move(agent);
    return OkStatus();
  }));
  RETURN_IF_ERROR(each("pairing_codes", [&](const json::Value& item) -> Status {
    PairingCode code;
    RETURN_IF_ERROR(FromJson(item, code));
    // Here the key is a string inside the object being moved; the map copies it before the
    // assignment empties the source. The code is used as stored, without being brought into
    // canonical form again.
    state.codes[code.code] = std::move(code);
    return OkStatus();
  }));
  RETURN_IF_ERROR(each("printers", [&](const json::Value& item) -> Status {
    model::PrinterConfig printer;
    RETURN_IF_ERROR(model::FromJson(item, printer));
    state.printers.push_back(std::move(printer));
    return OkStatus();
  }));
  RETURN_IF_ERROR(each("jobs", [&](const json::Value& item) -> Status {
    Job job;
    RETURN_IF_ERROR(FromJson(item, job));
    state.jobs[job.job.id] = std::move(job);
    return OkStatus();
  }));
  RETURN_IF_ERROR(each("idempotent_answers", [&](const json::Value& item) -> Status {
    KeptAnswer a;
    RETURN_IF_ERROR(json::ExpectObject(item, "answer"));
    RETURN_IF_ERROR(json::Read(item, "agent_id", "answer.agent_id", a.agentID));
    RETURN_IF_ERROR(json::Read(item, "key", "answer.key", a.key));
    RETURN_IF_ERROR(json::Read(item, "fingerprint", "answer.fingerprint", a.fingerprint));
    int64_t status = 0;
    RETURN_IF_ERROR(json::Read(item, "status", "answer.status", status));
    a.status = static_cast<int>(status);
    // The body is kept as a JSON value of whatever type, with no check of its shape; if it is
    // absent, the answer keeps its default body.
    if (const json::Value* body = json::Member(item, "body")) a.body = *body;
    RETURN_IF_ERROR(ReadTime(item, "at", a.at));
    state.answers.push_back(std::move(a));
    return OkStatus();
  }));
  return state;
}

}  // namespace calverin::cloudsim
