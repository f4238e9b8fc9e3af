// What the simulated cloud remembers: agents and their tokens, pairing codes, printers,
// jobs with every report an agent sent about them, the leasing settings and the answers
// kept for idempotency keys. Plain records; the rules that change them live in
// sim_cloud.cpp. The whole state is one JSON document so it can be kept in a state
// directory and read back at the next start.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/time.h"
#include "model/records.h"

namespace calverin::cloudsim {

// The cloud's job statuses. "printing" is what a renewed lease means: the agent renews
// right before it writes to the printer.
inline constexpr std::string_view kJobQueued = "queued";
inline constexpr std::string_view kJobClaimed = "claimed";
inline constexpr std::string_view kJobPrinting = "printing";
inline constexpr std::string_view kJobPrinted = "printed";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobUncertain = "uncertain";

// One report an agent sent about a job (complete or fail), accepted or not.
struct Report {
  std::string action;       // "complete" or "fail"
  uint64_t agentID = 0;
  bool retry = false;       // fail only
  std::string message;      // fail only: the agent's error_message
  std::string at;           // time value (fractional seconds)
  bool accepted = false;
  std::string result;       // the job's status afterwards, or the refusal's code
};

struct Job {
  model::PrintJob job;      // as handed out; payload included
  uint64_t agentID = 0;     // the agent that claimed it last (0: never claimed)
  Time leaseExpiresAt = kZeroTime;
  int64_t claims = 0;
  int64_t renewals = 0;
  int64_t completions = 0;  // accepted complete reports
  int64_t failures = 0;     // accepted fail reports
  int64_t leaseExpiries = 0;
  Time queuedAt = kZeroTime;   // when the operator queued it
  Time printedAt = kZeroTime;  // when an agent first reported it printed
  std::vector<Report> reports;
};

struct Heartbeat {
  std::string at;
  std::string appVersion;
  std::string hostname;
  std::vector<model::PrinterHeartbeat> printers;
};

struct Agent {
  model::Agent agent;
  std::string tokenHash;     // SHA-256 of the token, hex; the token itself is never kept
  std::string deviceLabel;
  std::string appVersion;
  std::string pairedAt;
  std::string unpairedAt;    // set once the agent unpaired; its token is dead from then on
  int64_t heartbeats = 0;
  Heartbeat lastHeartbeat;
};

struct PairingCode {
  std::string code;
  std::string agentName;     // the paired agent's name; empty: "Print Agent <agent_no>"
  std::string createdAt;
  Time expiresAt = kZeroTime;
  uint64_t usedBy = 0;       // the agent it paired; 0 while unused
};

// The first answer to a request that carried an Idempotency-Key.
struct KeptAnswer {
  uint64_t agentID = 0;      // 0 for pairing, which has no agent yet
  std::string key;
  std::string fingerprint;   // method, path and body of the first request
  int status = 0;
  json::Value body;
  Time at = kZeroTime;
};

struct State {
  uint64_t restaurantID = 1001;
  uint64_t nextAgentID = 1;
  uint64_t nextJobID = 1;
  model::RetryPolicy retryPolicy{.leaseDurationSeconds = 60, .defaultClaimLimit = 5, .maxClaimLimit = 20};
  std::map<uint64_t, Agent> agents;
  std::map<std::string, PairingCode> codes;      // by code
  std::vector<model::PrinterConfig> printers;    // in the order they were added
  std::map<uint64_t, Job> jobs;                  // by id; ids grow with time
  std::deque<KeptAnswer> answers;                // oldest first
};

json::Value ToJson(const Report& v);
json::Value ToJson(const Job& v);
json::Value ToJson(const Agent& v);
json::Value ToJson(const PairingCode& v);

// The whole state, tokens as hashes only, and back.
json::Value StateToJson(const State& state);
Result<State> StateFromJson(const json::Value& value);

}  // namespace calverin::cloudsim
