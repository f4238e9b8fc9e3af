// The simulated cloud: the agent API under the base path (/v2) and the operator's admin
// interface under /admin, as one request handler independent of the HTTP server that
// carries it (sim_server.h), so tests can drive it directly.
//
// Agent API (JSON in and out; errors as {"code","message","request_id"} with a 4xx status):
//   POST /v2/print-agent/agents/pair             {"pairing_code","device_label","app_version"}
//   GET  /v2/print-agent/agents/{id}/config
//   POST /v2/print-agent/agents/{id}/heartbeat   {"app_version","hostname","printers"}
//   POST /v2/print-agent/agents/{id}/unpair
//   POST /v2/print-agent/jobs/claim              {"limit","ready_printer_ids"}
//   GET  /v2/print-agent/jobs/history?limit=N    (1..100, default 20)
//   POST /v2/print-agent/jobs/{id}/renew-lease | complete | fail {"error_message","retry"}
// Every call but pairing needs X-Agent-Id and X-Agent-Token of a paired agent (401
// otherwise), and the id in an agent path must be the caller's own (403). A request with an
// Idempotency-Key gets, for a key its agent already used on the same method, path and body,
// the first answer again without anything being done twice; the same key on another request
// is refused (422). Kept answers expire after 24 hours.
//
// Job rules (statuses queued, claimed, printing, printed, failed, uncertain):
// - claim hands out queued jobs of the named printers, oldest first, up to the limit (capped
//   by max_claim_limit), each leased to the caller for lease_duration_seconds with a new
//   claim_generation; printers the simulator does not know are ignored;
// - renew-lease extends the lease of a claimed or printing job and marks it printing (the
//   agent renews right before it writes to the printer);
// - complete marks a claimed, printing or uncertain job printed; completing a printed job
//   again is accepted and changes nothing (an acknowledgement whose answer was lost);
// - fail with retry true puts the job back in the queue; with retry false it ends failed,
//   or uncertain when the message contains the word "uncertain" (letter case ignored): the
//   agent says so when the printer may have printed;
// - an expired lease puts a claimed job back in the queue, but makes a printing job
//   uncertain: its agent may have printed it, so it is never handed out again by itself;
// - reports about a job leased to another agent, or in a state the rule does not allow, are
//   refused with 409 and recorded with the job.
//
// Admin interface (loopback callers only; 403 otherwise):
//   GET    /admin                          this list
//   POST   /admin/pairing-codes            {"agent_name"?, "ttl_seconds"?} → {"pairing_code",...}
//   GET    /admin/pairing-codes
//   GET    /admin/printers
//   POST   /admin/printers                 one PrinterConfig: added, or replaces the same id
//   PUT    /admin/printers                 a list of PrinterConfig: replaces them all
//   DELETE /admin/printers/{id}
//   POST   /admin/printers/{id}/jobs[?job_type=T&count=N]  a PrintDocumentPayload → queued job(s)
//   GET    /admin/jobs[?status=S]          jobs with counts and reports, without documents
//   GET    /admin/jobs/{id}                one job with its document
//   GET    /admin/agents                   agents with their last heartbeat
//   GET    /admin/stats[?since_job=ID]     counts by status; for printed jobs the rate and
//                                          the latency from queueing to the printed report
//   GET    /admin/retry-policy, PUT /admin/retry-policy   the leasing settings
//   GET    /admin/holds                    held actions and the requests waiting on them
//   POST   /admin/holds                    {"action":"renew-lease"|"complete"|"fail",
//                                           "hold":true|false, "waiting":"answer"|"drop"}
//   GET    /admin/update-host, POST /admin/update-host/faults, POST /admin/update-host/hold
//                                          the update host's faults and hold (sim_update_host.h)
// A held action's requests wait unanswered until the hold is lifted; lifting it answers
// them as usual ("answer", the default) or drops them unanswered by the rules, with 503
// "held_request_dropped", as if they had never arrived ("drop"). Tests use holds to stop an
// agent at a chosen step of a job.
//
// Thread-safety: Handle may be called from any number of threads; one lock guards the state
// and is never held while a request waits on a hold (the wait releases it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "core/log.h"
#include "core/mutex.h"
#include "core/time.h"
#include "sim_state.h"

namespace calverin::cloudsim {

class UpdateHost;

// One HTTP exchange as the simulator sees it.
struct HttpRequest {
  std::string method;
  std::string path;  // without the query
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string remoteAddr;
};

struct Answer {
  int status = 200;
  json::Value body;      // a JSON object
  uint64_t agentID = 0;  // the authenticated caller, for the request log
};

struct SimOptions {
  // Where the state is kept between runs; none: memory only.
  std::optional<std::filesystem::path> stateDir;
  // The clock of leases, expiry and report times; null: the system clock.
  std::function<Time()> now;
  // Random bytes for tokens and pairing codes; null: OpenSSL's generator.
  std::function<void(std::span<unsigned char>)> random;
  std::string basePath = "/v2";
  // Where a state file that cannot be written is reported; null: nowhere.
  std::shared_ptr<Logger> logger;
  // The update host whose faults and hold the admin interface sets (sim_update_host.h);
  // null: none. It must outlive the simulator.
  UpdateHost* updateHost = nullptr;
};

class Simulator {
 public:
  // Reads the kept state when the state directory has one.
  static Result<std::unique_ptr<Simulator>> Open(SimOptions options);
  ~Simulator();

  // Answers one request; may block while its action is held.
  Answer Handle(const HttpRequest& request);

  // Drops every request waiting on a hold and lets none wait from now on, so the server can
  // stop without waiting for a test's release.
  void Shutdown();

 private:
  struct Waiter {
    std::string action;
    uint64_t jobID = 0;
    uint64_t agentID = 0;
    std::string since;
    bool dropped = false;
  };
  explicit Simulator(SimOptions options);

  Answer handleAgent(MutexLock& lock, const HttpRequest& req, std::string_view path) REQUIRES(mu_);
  Answer handleAdmin(const HttpRequest& req, std::string_view path) REQUIRES(mu_);

  // Agent endpoints; the caller is authenticated and the request body checked as far as
  // its being JSON.
  Answer pair(const json::Value& body) REQUIRES(mu_);
  Answer config(Agent& agent) REQUIRES(mu_);
  Answer heartbeat(Agent& agent, const json::Value& body) REQUIRES(mu_);
  Answer unpair(Agent& agent) REQUIRES(mu_);
  Answer claim(Agent& agent, const json::Value& body) REQUIRES(mu_);
  Answer history(Agent& agent, const HttpRequest& req) REQUIRES(mu_);
  Answer jobAction(Agent& agent, uint64_t jobID, std::string_view action, const json::Value& body) REQUIRES(mu_);

  // Admin endpoints.
  Answer adminIndex() REQUIRES(mu_);
  Answer createPairingCode(const json::Value& body) REQUIRES(mu_);
  Answer listPairingCodes() REQUIRES(mu_);
  Answer listPrinters() REQUIRES(mu_);
  Answer putPrinter(const json::Value& body) REQUIRES(mu_);
  Answer replacePrinters(const json::Value& body) REQUIRES(mu_);
  Answer deletePrinter(uint64_t printerID) REQUIRES(mu_);
  Answer queueJobs(uint64_t printerID, const HttpRequest& req) REQUIRES(mu_);
  Answer listJobs(const HttpRequest& req) REQUIRES(mu_);
  Answer getJob(uint64_t jobID) REQUIRES(mu_);
  Answer listAgents() REQUIRES(mu_);
  Answer stats(uint64_t sinceJob) REQUIRES(mu_);
  Answer getRetryPolicy() REQUIRES(mu_);
  Answer putRetryPolicy(const json::Value& body) REQUIRES(mu_);
  Answer listHolds() REQUIRES(mu_);
  Answer setHold(const json::Value& body) REQUIRES(mu_);

  // Waits while the action is held; false when the request was dropped meanwhile.
  bool waitForHold(MutexLock& lock, std::string_view action, uint64_t jobID, uint64_t agentID) REQUIRES(mu_);
  // Claimed and printing jobs whose lease ran out go back to the queue or become uncertain.
  void expireLeases() REQUIRES(mu_);
  std::optional<Answer> keptAnswer(uint64_t agentID, const std::string& key,
                                   const std::string& fingerprint) REQUIRES(mu_);
  void keepAnswer(uint64_t agentID, const std::string& key, const std::string& fingerprint,
                  const Answer& answer) REQUIRES(mu_);
  // Moves a job to a status, keeping the queue and lease indexes in step.
  void setStatus(Job& job, std::string_view status) REQUIRES(mu_);
  // The state's text to write to the state directory, if there is one and it changed.
  struct Unsaved {
    uint64_t version;
    std::string text;
  };
  std::optional<Unsaved> takeUnsaved() REQUIRES(mu_);
  // Writes it without the state lock; a newer text is never overwritten by an older one.
  void save(const Unsaved& unsaved) EXCLUDES(mu_);

  Time now() const;
  std::string nowText() const { return FormatTextTime(now()); }
  std::string randomHex(size_t bytes);
  std::string newPairingCode() REQUIRES(mu_);
  std::string requestID() REQUIRES(mu_);

  SimOptions options_;
  Mutex mu_;
  CondVar holdsChanged_;
  State state_ GUARDED_BY(mu_);
  std::map<std::string, bool, std::less<>> held_ GUARDED_BY(mu_);
  std::list<Waiter> waiting_ GUARDED_BY(mu_);
  std::set<uint64_t> queued_ GUARDED_BY(mu_);  // ids of queued jobs, oldest first
  std::set<uint64_t> leased_ GUARDED_BY(mu_);  // ids of claimed and printing jobs
  bool shutDown_ GUARDED_BY(mu_) = false;
  uint64_t requests_ GUARDED_BY(mu_) = 0;
  bool dirty_ GUARDED_BY(mu_) = false;
  uint64_t version_ GUARDED_BY(mu_) = 0;  // counts changes of the state
  Mutex saveMu_;  // serialises writes of the state file; taken after mu_ is released
  uint64_t savedVersion_ GUARDED_BY(saveMu_) = 0;
};

// {"code","message","request_id"} with the status.
Answer ErrorAnswer(int status, std::string_view code, std::string_view message);

// SHA-256 of the text, lower-case hex.
std::string Sha256Hex(std::string_view text);

}  // namespace calverin::cloudsim
