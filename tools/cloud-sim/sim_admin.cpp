// The operator's side of the simulated cloud: pairing codes, printers, queued documents,
// the job list with every report, leasing settings and holds.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numeric>
#include <set>

#include "sim_cloud.h"
#include "sim_request.h"
#include "sim_update_host.h"

namespace calverin::cloudsim {
namespace {

constexpr int64_t kDefaultCodeLifetimeSeconds = 3600;
constexpr int64_t kMaxCodeLifetimeSeconds = 7 * 86400;
constexpr int64_t kMaxJobsPerRequest = 1000;
// 1,048,576 bytes, measured on the raw request body before it is parsed; a body of exactly this
// size still passes.
constexpr size_t kMaxDocumentBytes = size_t{1} << 20;
// The same three names handleAgent accepts as job actions. A further action that should be
// holdable has to be added here and in that routing, and named in setHold's refusal text.
constexpr std::string_view kHoldable[] = {"renew-lease", "complete", "fail"};

// Loopback callers only: the admin interface can pair agents and queue print jobs.
bool IsLoopback(std::string_view addr) {
  // An IPv4 caller on a dual-stack socket appears in the IPv6-mapped form; cutting its
  // seven-character prefix leaves the dotted address, so one test covers both forms.
  if (addr.starts_with("::ffff:")) addr.remove_prefix(7);
  return addr.starts_with("127.") || addr == "::1";
}

// The view points into the request's own map, so it must not outlive req. A missing parameter and
// an empty one both come back as an empty view, and callers fall back to their default for either.
std::string_view QueryValue(const HttpRequest& req, const std::string& name) {
  auto it = req.query.find(name);
  return it == req.query.end() ? std::string_view() : std::string_view(it->second);
}

// The total is passed separately because callers move the list in: they have to read its size
// first, as the order in which arguments are evaluated is not fixed. A null list becomes an empty
// array.
json::Value Items(json::Value items, size_t total) {
  json::Value j = json::Value::object();
  j["items"] = items.is_null() ? json::Value::array() : std::move(items);
  j["total"] = total;
  return j;
}

json::Value JobView(const Job& job, bool withDocument) {
  Job copy = job;
  if (!withDocument) copy.job.payloadJSON.clear();
  return ToJson(copy);
}

// Fills in what the operator left out and refuses what no agent could use.
Status CheckPrinter(model::PrinterConfig& p, uint64_t restaurantID) {
  // The refusals come before the defaults, so a negative paper width is an error while 0 counts as
  // left out and becomes 80. Printer 7 without a name or number becomes "Printer 7" and "P7". The
  // restaurant id is overwritten whatever the operator sent.
  if (p.id == 0) return Err("printer id is required and must not be 0");
  if (p.connectionType.empty()) return Err("connection_type is required");
  if (p.paperWidthMM < 0) return Err("paper_width_mm must not be negative");
  if (p.port < 0 || p.port > 65535) return Err("port must be from 0 to 65535");
  if (p.name.empty()) p.name = fmt::format("Printer {}", p.id);
  if (p.printerNo.empty()) p.printerNo = fmt::format("P{}", p.id);
  if (p.paperWidthMM == 0) p.paperWidthMM = 80;
  if (p.status.empty()) p.status = "active";
  p.restaurantID = restaurantID;
  return OkStatus();
}

}  // namespace

// Picks the endpoint by the first path segment and the number of segments. Handle calls it with
// mu_ held, so the methods reached from here use state_ without locking. A known path with a wrong
// method gets 405; one that matches no block falls through to the 404 at the end.
Answer Simulator::handleAdmin(const HttpRequest& req, std::string_view rest) {
  if (!IsLoopback(req.remoteAddr)) {
    return ErrorAnswer(403, "forbidden", "the admin interface answers loopback callers only");
  }
  const auto segs = Segments(rest);
  const std::string& m = req.method;
  auto body = [&](bool emptyIsObject = false) { return ObjectBody(req, emptyIsObject); };
  auto wrong = [&](std::string_view allowed) {
    return ErrorAnswer(405, "method_not_allowed", fmt::format("use {} for this endpoint", allowed));
  };

  if (segs.empty()) return m == "GET" ? adminIndex() : wrong("GET");
  const std::string_view what = segs[0];
  if (what == "pairing-codes" && segs.size() == 1) {
    if (m == "GET") return listPairingCodes();
    if (m != "POST") return wrong("GET or POST");
    auto parsed = body(true);
    if (!parsed) return Invalid(parsed.error().Message());
    return createPairingCode(*parsed);
  }
  if (what == "printers" && segs.size() == 1) {
    if (m == "GET") return listPrinters();
    if (m != "POST" && m != "PUT") return wrong("GET, POST or PUT");
    if (m == "POST") {
      auto parsed = body();
      if (!parsed) return Invalid(parsed.error().Message());
      return putPrinter(*parsed);
    }
    // A list is a JSON array, which ObjectBody refuses by design; read it here.
    auto list = json::Decode(req.body);
    if (!list || !list->is_array()) return Invalid("request body must be a JSON list of printers");
    return replacePrinters(*list);
  }
  if (what == "printers" && segs.size() >= 2) {
    // ParseID gives 0 for text that is no id, and CheckPrinter refuses id 0, so 0 can stand for an
    // unknown printer. A longer path that does not end in jobs leaves this block and reaches the
    // 404 below.
    const uint64_t printerID = ParseID(segs[1]);
    if (printerID == 0) return ErrorAnswer(404, "printer_not_found", "no such printer");
    if (segs.size() == 2) return m == "DELETE" ? deletePrinter(printerID) : wrong("DELETE");
    if (segs.size() == 3 && segs[2] == "jobs") return m == "POST" ? queueJobs(printerID, req) : wrong("POST");
  }
  if (what == "jobs" && segs.size() == 1) return m == "GET" ? listJobs(req) : wrong("GET");
  if (what == "jobs" && segs.size() == 2) {
    if (m != "GET") return wrong("GET");
    const uint64_t jobID = ParseID(segs[1]);
    if (jobID == 0) return ErrorAnswer(404, "job_not_found", "no such job");
    return getJob(jobID);
  }
  if (what == "agents" && segs.size() == 1) return m == "GET" ? listAgents() : wrong("GET");
  if (what == "stats" && segs.size() == 1) {
    if (m != "GET") return wrong("GET");
    uint64_t since = 0;
    // since is assigned inside the condition: a missing or empty since_job leaves it 0, which
    // makes stats cover all jobs, while text that parses to 0 is refused.
    if (auto text = QueryValue(req, "since_job"); !text.empty() && (since = ParseID(text)) == 0) {
      return Invalid("since_job must be a job id");
    }
    return stats(since);
  }
  if (what == "retry-policy" && segs.size() == 1) {
    if (m == "GET") return getRetryPolicy();
    if (m != "PUT") return wrong("GET or PUT");
    auto parsed = body();
    if (!parsed) return Invalid(parsed.error().Message());
    return putRetryPolicy(*parsed);
  }
  if (what == "holds" && segs.size() == 1) {
    if (m == "GET") return listHolds();
    if (m != "POST") return wrong("GET or POST");
    auto parsed = body();
    if (!parsed) return Invalid(parsed.error().Message());
    return setHold(*parsed);
  }
  if (what == "update-host" && options_.updateHost != nullptr) return options_.updateHost->HandleAdmin(req, segs);
  return ErrorAnswer(404, "not_found", "no such endpoint");
}

Answer Simulator::adminIndex() {
  json::Value j = json::Value::object();
  j["agent_api"] = options_.basePath;
  j["endpoints"] = json::Value::array({
      "POST /admin/pairing-codes {\"agent_name\"?, \"ttl_seconds\"?}",
      "GET /admin/pairing-codes",
      "GET /admin/printers",
      "POST /admin/printers {PrinterConfig}",
      "PUT /admin/printers [PrinterConfig, ...]",
      "DELETE /admin/printers/{id}",
      "POST /admin/printers/{id}/jobs?job_type=receipt&count=1 {PrintDocumentPayload}",
      "GET /admin/jobs?status=queued",
      "GET /admin/jobs/{id}",
      "GET /admin/agents",
      "GET /admin/stats?since_job=ID",
      "GET /admin/retry-policy",
      "PUT /admin/retry-policy {RetryPolicy}",
      "GET /admin/holds",
      "POST /admin/holds {\"action\": \"renew-lease\"|\"complete\"|\"fail\", \"hold\": true|false, "
      "\"waiting\": \"answer\"|\"drop\"}",
  });
  if (options_.updateHost != nullptr) {
    for (const char* line : {"GET /admin/update-host",
                             "POST /admin/update-host/faults {\"fault\": \"wrong_size\"|\"wrong_digest\"|"
                             "\"redirect_off_origin\"|\"not_found\"|\"stall\"|\"none\", \"path\"?}",
                             "POST /admin/update-host/hold {\"hold\": true|false}"}) {
      j["endpoints"].push_back(line);
    }
  }
  return Answer{.status = 200, .body = std::move(j)};
}

// Both members are read and checked before a code is drawn, so a refused request leaves no code
// behind. pair treats the code as expired from the moment expiresAt is reached: with ttl_seconds
// 60 it works for just under a minute.
Answer Simulator::createPairingCode(const json::Value& body) {
  PairingCode code;
  int64_t ttl = kDefaultCodeLifetimeSeconds;
  if (auto read = json::Read(body, "agent_name", "agent_name", code.agentName); !read) {
    return Invalid(read.error().Message());
  }
  if (auto read = json::Read(body, "ttl_seconds", "ttl_seconds", ttl); !read) return Invalid(read.error().Message());
  if (ttl < 1 || ttl > kMaxCodeLifetimeSeconds) {
    return Invalid(fmt::format("ttl_seconds must be from 1 to {}", kMaxCodeLifetimeSeconds));
  }
  code.code = newPairingCode();
  code.createdAt = nowText();
  code.expiresAt = now() + std::chrono::seconds(ttl);
  json::Value view = ToJson(code);
  // Shown in two groups of four; agents may send it with or without the dash.
  view["pairing_code"] = code.code.substr(0, 4) + "-" + code.code.substr(4);
  // std::move is only a cast, so the key is still read from code before the assignment moves its
  // members out. The view had to be rendered before this line.
  state_.codes[code.code] = std::move(code);
  dirty_ = true;
  return Answer{.status = 201, .body = std::move(view)};
}

Answer Simulator::listPairingCodes() {
  json::Value items = json::Value::array();
  for (const auto& [key, code] : state_.codes) {
    json::Value view = ToJson(code);
    view["pairing_code"] = code.code.substr(0, 4) + "-" + code.code.substr(4);
    items.push_back(std::move(view));
  }
  const size_t total = items.size();
  return Answer{.status = 200, .body = Items(std::move(items), total)};
}

Answer Simulator::listPrinters() {
  return Answer{.status = 200, .body = Items(model::ToJson(state_.printers), state_.printers.size())};
}

// Adds the printer or replaces the one with the same id. The record starts from a fresh
// PrinterConfig and replaces the old one whole, so a member left out of the body does not keep its
// former value.
Answer Simulator::putPrinter(const json::Value& body) {
  model::PrinterConfig printer;
  if (auto read = model::FromJson(body, printer); !read) return Invalid(read.error().Message());
  if (auto checked = CheckPrinter(printer, state_.restaurantID); !checked) return Invalid(checked.error().Message());
  auto it = std::find_if(state_.printers.begin(), state_.printers.end(),
                         [&](const model::PrinterConfig& p) { return p.id == printer.id; });
  const bool added = it == state_.printers.end();
  if (added) {
    state_.printers.push_back(printer);
  } else {
    *it = printer;
  }
  dirty_ = true;
  return Answer{.status = added ? 201 : 200, .body = model::ToJson(printer)};
}

// All or nothing: the list is read and checked in a local vector and swapped in after the last
// printer has passed, so one bad entry leaves the current printers as they were.
Answer Simulator::replacePrinters(const json::Value& list) {
  std::vector<model::PrinterConfig> printers;
  if (auto read = model::FromJson(list, printers); !read) return Invalid(read.error().Message());
  std::set<uint64_t> seen;
  for (auto& p : printers) {
    if (auto checked = CheckPrinter(p, state_.restaurantID); !checked) {
      return Invalid(fmt::format("printer {}: {}", p.id, checked.error().Message()));
    }
    if (!seen.insert(p.id).second) return Invalid(fmt::format("printer {} is listed twice", p.id));
  }
  state_.printers = std::move(printers);
  dirty_ = true;
  return listPrinters();
}

// Jobs for the printer stay. claim hands out jobs for configured printers, so its queued ones wait
// until a printer with that id is added again.
Answer Simulator::deletePrinter(uint64_t printerID) {
  auto it = std::find_if(state_.printers.begin(), state_.printers.end(),
                         [&](const model::PrinterConfig& p) { return p.id == printerID; });
  if (it == state_.printers.end()) return ErrorAnswer(404, "printer_not_found", "no such printer");
  state_.printers.erase(it);
  dirty_ = true;
  json::Value j = json::Value::object();
  j["status"] = "deleted";
  return Answer{.status = 200, .body = std::move(j)};
}

// Every check comes before the loop, so a refused request queues nothing and uses up no job id.
Answer Simulator::queueJobs(uint64_t printerID, const HttpRequest& req) {
  const bool known = std::any_of(state_.printers.begin(), state_.printers.end(),
                                 [&](const model::PrinterConfig& p) { return p.id == printerID; });
  if (!known) return ErrorAnswer(404, "printer_not_found", "no such printer");
  if (req.body.size() > kMaxDocumentBytes) {
    return ErrorAnswer(413, "document_too_large", fmt::format("a print document may have at most {} bytes", kMaxDocumentBytes));
  }
  std::string jobType = "receipt";
  if (auto t = QueryValue(req, "job_type"); !t.empty()) jobType = std::string(t);
  if (jobType.size() > 64) return Invalid("job_type may have at most 64 characters");
  int64_t count = 1;
  if (auto c = QueryValue(req, "count"); !c.empty()) {
    // from_chars stops at the first character that is not part of the number, hence the test that
    // ptr reached the end: "10x" stops at x and is refused, and a number too large for int64_t
    // sets ec.
    const auto [ptr, ec] = std::from_chars(c.data(), c.data() + c.size(), count);
    if (ec != std::errc() || ptr != c.data() + c.size() || count < 1 || count > kMaxJobsPerRequest) {
      return Invalid(fmt::format("count must be a whole number from 1 to {}", kMaxJobsPerRequest));
    }
  }
  auto parsed = ObjectBody(req);
  if (!parsed) return Invalid(parsed.error().Message());
  // The document must have the payload's shape; whether it prints is the agent's to say,
  // so tests can queue documents that fail to render.
  const json::Value* document = json::Member(*parsed, "document");
  if (document == nullptr || !document->is_object()) return Invalid("document is required and must be an object");
  // Decoded to test the shape and then left unused; the jobs carry an encoding of the parsed
  // request itself, made once and copied to each of them.
  model::PrintDocumentPayload payload;
  if (auto read = model::FromJson(*parsed, payload); !read) return Invalid(read.error().Message());

  const std::string payloadText = json::Encode(*parsed);
  const std::string created = nowText();
  json::Value items = json::Value::array();
  for (int64_t i = 0; i < count; ++i) {
    Job job;
    // Ids grow by one per job, so the ordered job map is also in queueing order; stats with
    // since_job and the newest-first history depend on that. Job 42 gets the number PJ-000042.
    job.job.id = state_.nextJobID++;
    job.job.restaurantID = state_.restaurantID;
    job.job.printJobNo = fmt::format("PJ-{:06}", job.job.id);
    job.job.printerID = printerID;
    job.job.jobType = jobType;
    job.job.payloadJSON = payloadText;
    job.job.createdAt = created;
    job.queuedAt = now();
    const uint64_t id = job.job.id;
    // setStatus is given the stored job, not the local one: it records the status there and enters
    // the id in queued_, without which claim would not find the job.
    Job& stored = state_.jobs[id] = std::move(job);
    setStatus(stored, kJobQueued);
    items.push_back(JobView(stored, false)["job"]);
  }
  return Answer{.status = 201, .body = Items(std::move(items), static_cast<size_t>(count))};
}

// The filter affects items and total but not counts, because counting comes first. With 3 queued
// and 2 printed jobs, status=printed gives a total of 2 while counts still shows both numbers. A
// status no job has gives an empty list, not an error.
Answer Simulator::listJobs(const HttpRequest& req) {
  const std::string_view status = QueryValue(req, "status");
  json::Value items = json::Value::array();
  std::map<std::string, int64_t> counts;
  for (const auto& [id, job] : state_.jobs) {
    ++counts[job.job.status];
    if (!status.empty() && job.job.status != status) continue;
    items.push_back(JobView(job, false));
  }
  const size_t total = items.size();
  json::Value j = Items(std::move(items), total);
  json::Value byStatus = json::Value::object();
  for (const auto& [s, n] : counts) byStatus[s] = n;
  j["counts"] = std::move(byStatus);
  return Answer{.status = 200, .body = std::move(j)};
}

Answer Simulator::getJob(uint64_t jobID) {
  auto it = state_.jobs.find(jobID);
  if (it == state_.jobs.end()) return ErrorAnswer(404, "job_not_found", "no such job");
  return Answer{.status = 200, .body = JobView(it->second, true)};
}

Answer Simulator::listAgents() {
  json::Value items = json::Value::array();
  for (const auto& [id, agent] : state_.agents) items.push_back(ToJson(agent));
  const size_t total = items.size();
  return Answer{.status = 200, .body = Items(std::move(items), total)};
}

Answer Simulator::getRetryPolicy() {
  return Answer{.status = 200, .body = model::ToJson(state_.retryPolicy)};
}

// The body is read over a copy of the current policy, so a refused one changes nothing. claim and
// renew-lease work out lease ends from the policy at that moment; leases already running keep the
// end they were given.
Answer Simulator::putRetryPolicy(const json::Value& body) {
  model::RetryPolicy policy = state_.retryPolicy;
  if (auto read = model::FromJson(body, policy); !read) return Invalid(read.error().Message());
  if (policy.leaseDurationSeconds < 1) return Invalid("lease_duration_seconds must be at least 1");
  if (policy.defaultClaimLimit < 0) return Invalid("default_claim_limit must not be negative");
  if (policy.maxClaimLimit < 1) return Invalid("max_claim_limit must be at least 1");
  state_.retryPolicy = policy;
  dirty_ = true;
  return getRetryPolicy();
}

Answer Simulator::listHolds() {
  json::Value holds = json::Value::object();
  for (std::string_view action : kHoldable) {
    auto it = held_.find(action);
    holds[std::string(action)] = it != held_.end() && it->second;
  }
  json::Value waiting = json::Value::array();
  for (const auto& w : waiting_) {
    // A dropped request stays in waiting_ until its own thread wakes and erases it, so it is
    // hidden here; setHold's answer would otherwise still show the requests it has just dropped.
    if (w.dropped) continue;
    json::Value item = json::Value::object();
    item["action"] = w.action;
    item["job_id"] = w.jobID;
    item["agent_id"] = w.agentID;
    item["since"] = w.since;
    waiting.push_back(std::move(item));
  }
  json::Value j = json::Value::object();
  j["holds"] = std::move(holds);
  j["waiting"] = std::move(waiting);
  return Answer{.status = 200, .body = std::move(j)};
}

// The waiting member matters when a hold is lifted: answer lets the held requests go on, drop
// makes waitForHold return false so that they end in a 503. With hold true it is checked but has
// no effect.
Answer Simulator::setHold(const json::Value& body) {
  std::string action;
  bool hold = false;
  std::string waiting = "answer";
  if (auto read = Required(body, "action", action); !read) return Invalid(read.error().Message());
  if (std::find(std::begin(kHoldable), std::end(kHoldable), action) == std::end(kHoldable)) {
    return Invalid("action must be renew-lease, complete or fail");
  }
  if (auto read = Required(body, "hold", hold); !read) return Invalid(read.error().Message());
  if (auto read = json::Read(body, "waiting", "waiting", waiting); !read) return Invalid(read.error().Message());
  if (waiting != "answer" && waiting != "drop") return Invalid("waiting must be answer or drop");
  if (hold && shutDown_) return ErrorAnswer(409, "shutting_down", "the simulator is stopping");
  held_[action] = hold;
  if (!hold && waiting == "drop") {
    for (auto& w : waiting_) {
      if (w.action == action) w.dropped = true;
    }
  }
  // All three actions share one condition, so each waiter wakes and tests its own: lifting fail
  // also wakes those held on complete, which go back to waiting. The drop marks have to be set
  // before this.
  holdsChanged_.NotifyAll();
  return listHolds();
}

}  // namespace calverin::cloudsim

namespace calverin::cloudsim {

// Covers jobs with an id of at least sinceJob. counts takes in each of them, while the latency
// members rest on jobs with both a queued and a printed time and are left out when there are none.
Answer Simulator::stats(uint64_t sinceJob) {
  // Latency of a printed job: from the operator queueing it to the agent's first report
  // that it is printed.
  std::vector<double> latencies;
  Time firstQueued = kZeroTime;
  Time lastPrinted = kZeroTime;
  std::map<std::string, int64_t> counts;
  for (auto it = state_.jobs.lower_bound(sinceJob); it != state_.jobs.end(); ++it) {
    const Job& job = it->second;
    ++counts[job.job.status];
    if (IsZero(job.printedAt) || IsZero(job.queuedAt)) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(job.printedAt - job.queuedAt).count());
    if (IsZero(firstQueued) || job.queuedAt < firstQueued) firstQueued = job.queuedAt;
    if (job.printedAt > lastPrinted) lastPrinted = job.printedAt;
  }
  json::Value j = json::Value::object();
  j["jobs"] = std::accumulate(counts.begin(), counts.end(), int64_t{0},
                              [](int64_t sum, const auto& c) { return sum + c.second; });
  json::Value byStatus = json::Value::object();
  for (const auto& [s, n] : counts) byStatus[s] = n;
  j["counts"] = std::move(byStatus);
  j["printed"] = latencies.size();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // Nearest rank: the smallest value with at least p percent of the values at or below it.
    auto rank = [&](double p) {
      // With 10 values p50 gives k = 5 and the value at index 4, p90 k = 9 and index 8, p99 k =
      // ceil(9.9) = 10 and index 9. clamp keeps k from 1 to n. The values must be sorted and not
      // empty.
      const size_t n = latencies.size();
      const size_t k = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(n)));
      return latencies[std::clamp<size_t>(k, 1, n) - 1];
    };
    const double spanSeconds = std::chrono::duration<double>(lastPrinted - firstQueued).count();
    j["first_queued_at"] = FormatTimeValue(firstQueued);
    j["last_printed_at"] = FormatTimeValue(lastPrinted);
    j["span_seconds"] = spanSeconds;
    // 30 jobs over 12 seconds give 2.5. A span of 0, such as one job printed at the instant it was
    // queued, gives 0.0 instead of a division by zero.
    j["jobs_per_second"] = spanSeconds > 0 ? static_cast<double>(latencies.size()) / spanSeconds : 0.0;
    j["latency_ms"] = {{"min", latencies.front()}, {"p50", rank(50)}, {"p90", rank(90)},
                       {"p99", rank(99)}, {"max", latencies.back()}};
  }
  return Answer{.status = 200, .body = std::move(j)};
}

}  // namespace calverin::cloudsim
