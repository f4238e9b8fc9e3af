/*
 * Plays the cloud for print agents: it pairs them, hands out queued jobs under leases, records
 * their reports and, when a state directory is set, keeps its state in a JSON file. Handle expires
 * overdue leases under mu_, routes the path to handleAgent or handleAdmin and saves changed state
 * after releasing the lock. queued_ and leased_ are indexes over state_.jobs, so job statuses have
 * to change through setStatus. Code that changes state_ must set dirty_, or nothing is saved. A
 * held job action gives up mu_ while it waits, so earlier lookups must be repeated afterwards.
 */
#include "sim_cloud.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "sim_pki.h"
#include "sim_request.h"

namespace calverin::cloudsim {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxKeyLength = 255;
constexpr auto kKeptAnswerLifetime = std::chrono::hours(24);
constexpr size_t kMaxKeptAnswers = 100'000;
// A claim answer stays well below the 4 MiB the agent reads; at least one job always goes.
constexpr size_t kClaimBodyBudget = size_t{3} << 20;
constexpr std::string_view kStateFile = "state.json";

bool IsActive(std::string_view status) { return status == kJobClaimed || status == kJobPrinting; }

// Renders a job for an agent: everything but the print document.
json::Value JobWithoutPayload(const model::PrintJob& job) {
  model::PrintJob copy = job;
  copy.payloadJSON.clear();
  return model::ToJson(copy);
}

}  // namespace

Answer ErrorAnswer(int status, std::string_view code, std::string_view message) {
  json::Value body = json::Value::object();
  body["code"] = code;
  body["message"] = message;
  return Answer{.status = status, .body = std::move(body)};
}

// Gives 64 lower-case hex digits, high half of each byte first: 0xA3 becomes a3. Agent tokens are
// stored and compared in this form, and it makes the fingerprints of keyed requests.
std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

Simulator::Simulator(SimOptions options) : options_(std::move(options)) {
  if (!options_.logger) options_.logger = NullLogger();
  while (options_.basePath.size() > 1 && options_.basePath.back() == '/') options_.basePath.pop_back();
}

Simulator::~Simulator() { Shutdown(); }

// No state file means a fresh start, but one that cannot be read or decoded is an error: going on
// with empty state would overwrite it at the next save.
Result<std::unique_ptr<Simulator>> Simulator::Open(SimOptions options) {
  std::unique_ptr<Simulator> sim(new Simulator(std::move(options)));
  // No request can reach the simulator yet; the lock only keeps the analysis whole.
  MutexLock lock(sim->mu_);
  if (sim->options_.stateDir) {
    const fs::path file = *sim->options_.stateDir / kStateFile;
    std::error_code ec;
    if (fs::exists(file, ec)) {
      std::ifstream in(file, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      if (!in && !in.eof()) return Err(Errorf("read {}: read failed", file.string()));
      auto value = json::Decode(text.str());
      if (!value) return Err(Wrap(fmt::format("read {}", file.string()), value.error()));
      ASSIGN_OR_RETURN(sim->state_, StateFromJson(*value), fmt::format("read {}", file.string()));
    }
  }
  // The file fills state_; the two indexes are derived from the job statuses here. Without this,
  // queued jobs of an earlier run could not be claimed and its leases would not run out.
  for (const auto& [id, job] : sim->state_.jobs) {
    if (job.job.status == kJobQueued) sim->queued_.insert(id);
    if (IsActive(job.job.status)) sim->leased_.insert(id);
  }
  return sim;
}

// Ends the holds for good: shutDown_ turns away later waits and holds, and the dropped marks, set
// before the wake-up, make waiting requests return false from waitForHold. A second call, such as
// the destructor's, changes nothing more.
void Simulator::Shutdown() {
  MutexLock lock(mu_);
  shutDown_ = true;
  held_.clear();
  for (auto& w : waiting_) w.dropped = true;
  holdsChanged_.NotifyAll();
}

Time Simulator::now() const {
  if (options_.now) return options_.now();
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

std::string Simulator::randomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (options_.random) {
    options_.random(buf);
  } else if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // OpenSSL's generator does not fail once seeded from the system; a token that is not
    // random must never be handed out, so stop rather than go on.
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : buf) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string Simulator::newPairingCode() {
  // 32 letters and digits without the look-alikes 0, O, 1 and I: each byte picks one
  // without bias. Shown as two groups of four.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // Draws again while the code is already in state_.codes, used and expired ones included, since
  // the code is the key there. A random source from the options must therefore not repeat the same
  // bytes for ever.
  for (;;) {
    std::vector<unsigned char> buf(8);
    if (options_.random) {
      options_.random(buf);
    } else if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
      std::abort();
    }
    std::string code;
    // 256 byte values fall evenly on 32 characters, eight on each, because b & 31 keeps the low
    // five bits: 71 becomes 7, the letter H.
    for (unsigned char b : buf) code.push_back(kAlphabet[b & 31]);
    if (!state_.codes.contains(code)) return code;
  }
}

// Keeps queued_ and leased_ in step with the status; one written directly could leave a job
// unclaimable or its lease unwatched. Inserting an id twice or erasing an absent one has no
// effect, so any change of status may pass through here. Leaving the active statuses clears the
// lease time and its text; for an active status the caller sets both, as claim and renew-lease do.
void Simulator::setStatus(Job& job, std::string_view status) {
  const uint64_t id = job.job.id;
  job.job.status = std::string(status);
  if (status == kJobQueued) {
    queued_.insert(id);
  } else {
    queued_.erase(id);
  }
  if (IsActive(status)) {
    leased_.insert(id);
  } else {
    leased_.erase(id);
    job.leaseExpiresAt = kZeroTime;
    job.job.leaseExpiresAt.clear();
  }
  dirty_ = true;
}

void Simulator::expireLeases() {
  const Time t = now();
  // Collected first, because setStatus erases from leased_ and would invalidate the iterator of a
  // loop over it.
  std::vector<uint64_t> expired;
  for (uint64_t id : leased_) {
    if (state_.jobs[id].leaseExpiresAt <= t) expired.push_back(id);
  }
  for (uint64_t id : expired) {
    Job& job = state_.jobs[id];
    ++job.leaseExpiries;
    if (job.job.status == kJobPrinting) {
      // The agent renewed to print: paper may exist, so the job is not handed out again.
      job.job.lastFailureStage = std::string(kJobPrinting);
      job.job.lastFailureCode = "lease_expired";
      setStatus(job, kJobUncertain);
    } else {
      // Claimed but not renewed, so the agent had not yet announced printing: the job may go to
      // the next claim. job.agentID keeps naming the old agent until then.
      setStatus(job, kJobQueued);
    }
  }
}

std::optional<Answer> Simulator::keptAnswer(uint64_t agentID, const std::string& key,
                                            const std::string& fingerprint) {
  const Time cutoff = now() - kKeptAnswerLifetime;
  // Entries are appended in time order, so dropping stops at the first one that is young enough.
  while (!state_.answers.empty() && state_.answers.front().at < cutoff) {
    state_.answers.pop_front();
    dirty_ = true;
  }
  for (const auto& kept : state_.answers) {
    // Keys belong to one agent: two agents may use the same key without meeting. Pair requests
    // have no agent yet and are all looked up under 0.
    if (kept.agentID != agentID || kept.key != key) continue;
    if (kept.fingerprint != fingerprint) {
      return ErrorAnswer(422, "idempotency_key_reused",
                         "Idempotency-Key was already used for a different request");
    }
    return Answer{.status = kept.status, .body = kept.body, .agentID = agentID};
  }
  return std::nullopt;
}

void Simulator::keepAnswer(uint64_t agentID, const std::string& key, const std::string& fingerprint,
                           const Answer& answer) {
  if (state_.answers.size() >= kMaxKeptAnswers) state_.answers.pop_front();
  state_.answers.push_back(KeptAnswer{.agentID = agentID,
                                      .key = key,
                                      .fingerprint = fingerprint,
                                      .status = answer.status,
                                      .body = answer.body,
                                      .at = now()});
  dirty_ = true;
}

// Call with mu_ held: encoding under the lock gives one consistent snapshot of the whole state,
// and version numbers the snapshots in the order they were taken.
std::optional<Simulator::Unsaved> Simulator::takeUnsaved() {
  if (!options_.stateDir || !dirty_) return std::nullopt;
  dirty_ = false;
  return Unsaved{.version = ++version_, .text = json::Encode(StateToJson(state_))};
}

// Runs without mu_, so a slow disk does not hold up other requests; saveMu_ lets one writer in at
// a time.
void Simulator::save(const Unsaved& unsaved) {
  MutexLock saving(saveMu_);
  // Snapshots may arrive here out of order. If 8 is written before 7, then 7 is skipped, as it
  // would put older state over newer.
  if (unsaved.version <= savedVersion_) return;
  auto written = WriteFileAtomically(*options_.stateDir / kStateFile, unsaved.text,
                                     fs::perms::owner_read | fs::perms::owner_write);
  if (written) {
    savedVersion_ = unsaved.version;
  } else {
    options_.logger->Error("keep simulator state", {{"error", written.error()}});
  }
}

// True means the action may go on, false that it was dropped or the simulator is stopping. Wait
// gives up mu_ while it sleeps, so other requests, including the one that lifts the hold, can run
// meanwhile.
bool Simulator::waitForHold(MutexLock& lock, std::string_view action, uint64_t jobID, uint64_t agentID) {
  auto held = [&]() REQUIRES(mu_) {
    auto it = held_.find(action);
    return it != held_.end() && it->second;
  };
  if (shutDown_) return false;
  if (!held()) return true;
  auto waiter = waiting_.insert(waiting_.end(), Waiter{.action = std::string(action),
                                                       .jobID = jobID,
                                                       .agentID = agentID,
                                                       .since = nowText()});
  while (!waiter->dropped && held()) holdsChanged_.Wait(lock);
  // Read before the entry is erased. A dropped mark wins even though the hold is lifted by then.
  const bool dropped = waiter->dropped;
  waiting_.erase(waiter);
  return !dropped;
}

Answer Simulator::Handle(const HttpRequest& req) {
  Answer answer;
  std::optional<Unsaved> unsaved;
  {
    MutexLock lock(mu_);
    const std::string rid = fmt::format("sim-{}", ++requests_);
    expireLeases();
    const std::string& base = options_.basePath;
    const std::string_view path = req.path;
    // With a base path of /v1 this takes /v1 and /v1/jobs but not /v10; the size test comes first
    // so that the index stays inside the path.
    if (path.starts_with(base) && (path.size() == base.size() || path[base.size()] == '/')) {
      answer = handleAgent(lock, req, path.substr(base.size()));
    } else if (path == "/admin" || path.starts_with("/admin/")) {
      answer = handleAdmin(req, path.substr(6));
    } else {
      answer = ErrorAnswer(404, "not_found", "no such endpoint");
    }
    // Added after handleAgent has kept the answer, so a repeated refusal carries the id of the
    // request it now answers.
    if (answer.status >= 400 && answer.body.is_object() && answer.body.contains("code")) {
      answer.body["request_id"] = rid;
    }
    // The snapshot is taken while the lock is held; it is written after the lock is released but
    // before the answer goes back.
    unsaved = takeUnsaved();
  }
  if (unsaved) save(*unsaved);
  return answer;
}

// Takes a request through fixed stages: endpoint, credentials, hold, idempotency key, body,
// action, kept answer. lock is handed down so that waitForHold can give up mu_. Refusals made
// before the action return directly and are not kept under the key.
Answer Simulator::handleAgent(MutexLock& lock, const HttpRequest& req, std::string_view rest) {
  const auto segs = Segments(rest);
  // Which endpoint, before anything else: unknown paths are 404 and wrong methods 405 even
  // for callers without credentials.
  enum class Kind { kNone, kPair, kConfig, kHeartbeat, kUnpair, kClaim, kHistory, kJobAction };
  Kind kind = Kind::kNone;
  std::string_view method = "POST";
  uint64_t pathID = 0;
  std::string_view action;
  if (segs.size() >= 3 && segs[0] == "print-agent" && segs[1] == "agents") {
    if (segs.size() == 3 && segs[2] == "pair") {
      kind = Kind::kPair;
    } else if (segs.size() == 4 && (pathID = ParseID(segs[2])) != 0) {
      if (segs[3] == "config") {
        kind = Kind::kConfig;
        method = "GET";
      } else if (segs[3] == "heartbeat") {
        kind = Kind::kHeartbeat;
      } else if (segs[3] == "unpair") {
        kind = Kind::kUnpair;
      }
    }
  } else if (segs.size() >= 3 && segs[0] == "print-agent" && segs[1] == "jobs") {
    if (segs.size() == 3 && segs[2] == "claim") {
      kind = Kind::kClaim;
    } else if (segs.size() == 3 && segs[2] == "history") {
      kind = Kind::kHistory;
      method = "GET";
    } else if (segs.size() == 4 && (pathID = ParseID(segs[2])) != 0 &&
               (segs[3] == "renew-lease" || segs[3] == "complete" || segs[3] == "fail")) {
      kind = Kind::kJobAction;
      action = segs[3];
    }
  }
  if (kind == Kind::kNone) return ErrorAnswer(404, "not_found", "no such endpoint");
  if (req.method != method) {
    return ErrorAnswer(405, "method_not_allowed", fmt::format("use {} for this endpoint", method));
  }

  uint64_t agentID = 0;
  if (kind != Kind::kPair) {
    const std::string_view idText = Header(req, "x-agent-id");
    const std::string_view token = Header(req, "x-agent-token");
    agentID = ParseID(idText);
    auto it = state_.agents.find(agentID);
    // The agent record holds the token's hash, so the sent token is hashed too. The sizes are
    // compared first because CRYPTO_memcmp reads hash.size() bytes from both sides, in a time that
    // does not depend on where they differ.
    const std::string hash = Sha256Hex(token);
    if (agentID == 0 || token.empty() || it == state_.agents.end() ||
        !it->second.unpairedAt.empty() || it->second.tokenHash.size() != hash.size() ||
        CRYPTO_memcmp(it->second.tokenHash.data(), hash.data(), hash.size()) != 0) {
      return ErrorAnswer(401, "unauthorized", "agent credentials are missing or invalid");
    }
    if ((kind == Kind::kConfig || kind == Kind::kHeartbeat || kind == Kind::kUnpair) &&
        pathID != agentID) {
      Answer refused = ErrorAnswer(403, "forbidden", "an agent may only use its own endpoints");
      refused.agentID = agentID;
      return refused;
    }
  }

  // A held action waits here, before its key is looked at, so that a dropped request leaves
  // no trace.
  if (kind == Kind::kJobAction && !waitForHold(lock, action, pathID, agentID)) {
    Answer dropped = ErrorAnswer(503, "held_request_dropped",
                                 "the simulator's operator dropped this request while it was held");
    dropped.agentID = agentID;
    return dropped;
  }
  // The state may have moved on while the request waited.
  if (kind == Kind::kJobAction) expireLeases();
  // Looked up again rather than kept from the credentials check: mu_ was free during a hold, and
  // the agent may have been unpaired meanwhile. From here on the lock is held to the end, so the
  // pointer stays good.
  Agent* agent = nullptr;
  if (kind != Kind::kPair) {
    auto it = state_.agents.find(agentID);
    if (it == state_.agents.end() || !it->second.unpairedAt.empty()) {
      return ErrorAnswer(401, "unauthorized", "agent credentials are missing or invalid");
    }
    agent = &it->second;
  }

  std::string key;
  std::string fingerprint;
  if (req.method == "POST") {
    key = std::string(Header(req, "idempotency-key"));
    if (req.headers.contains("idempotency-key")) {
      const bool printable = std::all_of(key.begin(), key.end(), [](char c) { return c > 32 && c < 127; });
      if (key.empty() || key.size() > kMaxKeyLength || !printable) {
        Answer refused = ErrorAnswer(400, "invalid_idempotency_key",
                                     "Idempotency-Key must be 1 to 255 visible ASCII characters");
        refused.agentID = agentID;
        return refused;
      }
      // Ties the key to method, path and body, so that the same key with another body gets 422 and
      // not the answer to the first.
      fingerprint = Sha256Hex(fmt::format("{}\n{}\n{}", req.method, req.path, req.body));
      // Returns before the body is parsed or a job is touched: a claim sent twice with one key
      // gets the same jobs again, not further ones.
      if (auto kept = keptAnswer(agentID, key, fingerprint)) {
        kept->agentID = agentID;
        return std::move(*kept);
      }
    }
  }

  json::Value body = json::Value::object();
  if (kind == Kind::kPair || kind == Kind::kHeartbeat || kind == Kind::kClaim ||
      (kind == Kind::kJobAction && action == "fail")) {
    auto parsed = ObjectBody(req);
    if (!parsed) {
      Answer refused = Invalid(parsed.error().Message());
      refused.agentID = agentID;
      return refused;
    }
    body = std::move(*parsed);
  }

  Answer answer;
  switch (kind) {
    case Kind::kPair: answer = pair(body); break;
    case Kind::kConfig: answer = config(*agent); break;
    case Kind::kHeartbeat: answer = heartbeat(*agent, body); break;
    case Kind::kUnpair: answer = unpair(*agent); break;
    case Kind::kClaim: answer = claim(*agent, body); break;
    case Kind::kHistory: answer = history(*agent, req); break;
    case Kind::kJobAction: answer = jobAction(*agent, pathID, action, body); break;
    case Kind::kNone: break;
  }
  if (answer.agentID == 0) answer.agentID = agentID;
  // Refusals below 500 are kept too. For pair agentID is still 0 here, the value a repeat is
  // looked up under, so a device whose first answer was lost gets the same token again although
  // its code is now used.
  if (!key.empty() && answer.status < 500) keepAnswer(agentID, key, fingerprint, answer);
  return answer;
}

Answer Simulator::pair(const json::Value& body) {
  std::string code;
  std::string deviceLabel;
  std::string appVersion;
  if (auto read = Required(body, "pairing_code", code); !read) return Invalid(read.error().Message());
  if (auto read = json::Read(body, "device_label", "device_label", deviceLabel); !read) {
    return Invalid(read.error().Message());
  }
  if (auto read = json::Read(body, "app_version", "app_version", appVersion); !read) {
    return Invalid(read.error().Message());
  }
  if (CanonicalCode(code).empty()) return Invalid("pairing_code is required");
  auto it = state_.codes.find(CanonicalCode(code));
  // One answer for unknown, expired and used codes, so codes cannot be probed.
  if (it == state_.codes.end() || it->second.usedBy != 0 || it->second.expiresAt <= now()) {
    return ErrorAnswer(400, "invalid_pairing_code", "pairing code is unknown, expired or already used");
  }
  Agent agent;
  agent.agent.id = state_.nextAgentID++;
  agent.agent.restaurantID = state_.restaurantID;
  agent.agent.agentNo = fmt::format("PA-{:06}", agent.agent.id);
  agent.agent.name = it->second.agentName.empty() ? "Print Agent " + agent.agent.agentNo
                                                  : it->second.agentName;
  agent.agent.status = "active";
  const std::string token = "cpat_" + randomHex(32);
  agent.tokenHash = Sha256Hex(token);
  agent.deviceLabel = deviceLabel;
  agent.appVersion = appVersion;
  agent.pairedAt = nowText();
  it->second.usedBy = agent.agent.id;
  // Copied out before agent is moved into the map; the answer reads the copy.
  model::PairResult result{.agent = agent.agent, .agentToken = token, .tokenType = "Bearer"};
  state_.agents[agent.agent.id] = std::move(agent);
  dirty_ = true;
  return Answer{.status = 200, .body = model::ToJson(result), .agentID = result.agent.id};
}

Answer Simulator::config(Agent& agent) {
  model::AgentConfig config;
  config.agent = agent.agent;
  config.printers = state_.printers;
  config.retryPolicy = state_.retryPolicy;
  config.generatedAt = nowText();
  return Answer{.status = 200, .body = model::ToJson(config)};
}

// Everything is read into hb and checked before the agent is touched, so a refused heartbeat
// leaves the last one and the count as they were. Without a printers member the list stays empty.
Answer Simulator::heartbeat(Agent& agent, const json::Value& body) {
  Heartbeat hb;
  if (auto read = json::Read(body, "app_version", "app_version", hb.appVersion); !read) {
    return Invalid(read.error().Message());
  }
  if (auto read = json::Read(body, "hostname", "hostname", hb.hostname); !read) {
    return Invalid(read.error().Message());
  }
  if (const json::Value* printers = json::Member(body, "printers")) {
    if (auto read = model::FromJson(*printers, hb.printers); !read) {
      return Invalid(Wrap("printers", read.error()).Message());
    }
  }
  for (const auto& p : hb.printers) {
    if (p.status != model::kStatusOnline && p.status != model::kStatusOffline &&
        p.status != model::kStatusError && p.status != model::kStatusUnknown) {
      return Invalid(fmt::format("printer status {} is not online, offline, error or unknown", Quote(p.status)));
    }
  }
  hb.at = nowText();
  agent.lastHeartbeat = std::move(hb);
  ++agent.heartbeats;
  dirty_ = true;
  json::Value answer = json::Value::object();
  answer["status"] = "ok";
  return Answer{.status = 200, .body = std::move(answer)};
}

Answer Simulator::unpair(Agent& agent) {
  agent.unpairedAt = nowText();
  // Runs over a copy, since setStatus erases from leased_. The agent's jobs are settled as in
  // expireLeases: printing becomes uncertain, as paper may exist, and claimed goes back to the
  // queue.
  for (uint64_t id : std::vector<uint64_t>(leased_.begin(), leased_.end())) {
    Job& job = state_.jobs[id];
    if (job.agentID != agent.agent.id) continue;
    if (job.job.status == kJobPrinting) {
      job.job.lastFailureStage = std::string(kJobPrinting);
      job.job.lastFailureCode = "agent_unpaired";
      setStatus(job, kJobUncertain);
    } else {
      setStatus(job, kJobQueued);
    }
  }
  dirty_ = true;
  json::Value answer = json::Value::object();
  answer["status"] = "unpaired";
  return Answer{.status = 200, .body = std::move(answer)};
}

Answer Simulator::claim(Agent& agent, const json::Value& body) {
  int64_t limit = 0;
  if (auto read = Required(body, "limit", limit); !read) return Invalid(read.error().Message());
  if (limit < 1) return Invalid("limit must be at least 1");
  if (state_.retryPolicy.maxClaimLimit > 0) limit = std::min(limit, state_.retryPolicy.maxClaimLimit);
  const json::Value* idsValue = json::Member(body, "ready_printer_ids");
  if (idsValue == nullptr || idsValue->is_null()) return Invalid("ready_printer_ids is required");
  std::vector<uint64_t> ids;
  if (auto read = model::FromJson(*idsValue, ids); !read) {
    return Invalid(Wrap("ready_printer_ids", read.error()).Message());
  }
  std::set<uint64_t> ready;
  for (uint64_t id : ids) {
    const bool known = std::any_of(state_.printers.begin(), state_.printers.end(),
                                   [id](const model::PrinterConfig& p) { return p.id == id; });
    if (known) ready.insert(id);
  }

  const Time leaseEnd = now() + std::chrono::seconds(std::max<int64_t>(state_.retryPolicy.leaseDurationSeconds, 1));
  const std::string leaseText = FormatTextTime(leaseEnd);
  model::ClaimResult result;
  result.leaseExpiresAt = leaseText;
  size_t budget = kClaimBodyBudget;
  // The ids are gathered first, as setStatus erases from queued_ below.
  std::vector<uint64_t> taken;
  for (uint64_t id : queued_) {
    if (static_cast<int64_t>(taken.size()) >= limit) break;
    const Job& job = state_.jobs[id];
    if (!ready.contains(job.job.printerID)) continue;
    // 512 bytes stand for the job's other members. Two jobs with 1 MiB documents leave 1,047,552
    // bytes of the budget, less than the 1,049,088 a third needs, so the claim ends with two.
    const size_t size = job.job.payloadJSON.size() + 512;
    // The first job passes whatever its size. break rather than continue keeps smaller jobs behind
    // a large one from overtaking it.
    if (!taken.empty() && size > budget) break;
    // min keeps the unsigned budget from wrapping below 0 when the first job is larger than all of
    // it.
    budget -= std::min(budget, size);
    taken.push_back(id);
  }
  for (uint64_t id : taken) {
    Job& job = state_.jobs[id];
    job.agentID = agent.agent.id;
    job.leaseExpiresAt = leaseEnd;
    ++job.claims;
    setStatus(job, kJobClaimed);
    // Grows with each claim, so a second hand-out of a job can be told from the first. It has to
    // come before the copy into result, or the agent would get the old number.
    job.job.claimGeneration += 1;
    job.job.leaseExpiresAt = leaseText;
    result.items.push_back(job.job);
  }
  result.total = static_cast<int64_t>(result.items.size());
  return Answer{.status = 200, .body = model::ToJson(result)};
}

Answer Simulator::history(Agent& agent, const HttpRequest& req) {
  int64_t limit = 20;
  if (auto it = req.query.find("limit"); it != req.query.end()) {
    const std::string& text = it->second;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), limit);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || limit < 1 || limit > 100) {
      return Invalid("limit must be a whole number from 1 to 100");
    }
  }
  std::set<uint64_t> printers;
  for (const auto& p : state_.printers) printers.insert(p.id);
  model::JobHistoryResult result;
  // Walks the ids downwards, newest first. A job counts if this agent was the last to claim it or
  // its printer is configured. The loop goes on past the limit because total counts all matches:
  // 250 matches with the default limit give 20 items.
  for (auto it = state_.jobs.rbegin(); it != state_.jobs.rend(); ++it) {
    const Job& job = it->second;
    if (job.agentID != agent.agent.id && !printers.contains(job.job.printerID)) continue;
    ++result.total;
    if (static_cast<int64_t>(result.items.size()) < limit) {
      model::PrintJob item = job.job;
      item.payloadJSON.clear();
      result.items.push_back(std::move(item));
    }
  }
  return Answer{.status = 200, .body = model::ToJson(result)};
}

Answer Simulator::jobAction(Agent& agent, uint64_t jobID, std::string_view action,
                            const json::Value& body) {
  bool retry = false;
  std::string message;
  if (action == "fail") {
    if (auto read = Required(body, "retry", retry); !read) return Invalid(read.error().Message());
    if (auto read = Required(body, "error_message", message); !read) return Invalid(read.error().Message());
  }
  auto it = state_.jobs.find(jobID);
  if (it == state_.jobs.end()) return ErrorAnswer(404, "job_not_found", "no such job");
  Job& job = it->second;
  const std::string before = job.job.status;
  // Refusals of reports are kept with the job too: a test wants to see what arrived.
  auto refuse = [&](std::string_view code, std::string_view text) REQUIRES(mu_) {
    if (action != "renew-lease") {
      job.reports.push_back(Report{.action = std::string(action), .agentID = agent.agent.id, .retry = retry,
                                   .message = message, .at = FormatTimeValue(now()), .accepted = false,
                                   .result = std::string(code)});
      dirty_ = true;
    }
    return ErrorAnswer(409, code, text);
  };
  // The agent id outlives the lease: after an expiry the former agent still passes here until
  // another claims the job, so the branches below look at the status as well.
  if (job.agentID != agent.agent.id) return refuse("job_not_leased", "the job is not leased to this agent");

  if (action == "renew-lease") {
    if (!IsActive(before)) {
      if (before == kJobPrinted || before == kJobFailed) return refuse("job_finished", "the job is already finished");
      return refuse("lease_expired", "the job's lease has expired");
    }
    // Counted from now, not from the old end: under a 60 second policy a renewal after 40 seconds
    // moves the end to 100 seconds after the claim.
    job.leaseExpiresAt = now() + std::chrono::seconds(std::max<int64_t>(state_.retryPolicy.leaseDurationSeconds, 1));
    ++job.renewals;
    // The first renewal turns claimed into printing; from then on an expired lease leads to
    // uncertain instead of the queue.
    setStatus(job, kJobPrinting);
    job.job.leaseExpiresAt = FormatTextTime(job.leaseExpiresAt);
  } else if (action == "complete") {
    // Claimed, printing and uncertain jobs can be completed, so a late report still settles an
    // uncertain one.
    if (before == kJobQueued) return refuse("lease_expired", "the job's lease has expired");
    if (before == kJobFailed) return refuse("job_finished", "the job has already failed");
    // A printed job completed again: the first answer was lost on its way; nothing changes.
    if (before != kJobPrinted) {
      setStatus(job, kJobPrinted);
      job.printedAt = now();
    }
    ++job.completions;
  } else {
    if (before == kJobPrinted) return refuse("job_finished", "the job is already printed");
    if (before == kJobFailed && retry) return refuse("job_finished", "the job has already failed");
    if (before == kJobFailed) {
      // The same final failure again: its first answer was lost; nothing changes.
    } else if (retry) {
      setStatus(job, kJobQueued);
      job.job.lastFailureCode = "retry_requested";
    } else {
      // Doubt is read from the text: a message such as "Result Uncertain" matches in any letter
      // case and leaves the job uncertain, not failed.
      const bool uncertain = Lower(message).find("uncertain") != std::string::npos;
      setStatus(job, uncertain ? kJobUncertain : kJobFailed);
      job.job.lastFailureCode = uncertain ? "result_uncertain" : "print_failed";
    }
    // The status the report found, such as claimed or printing; a repeated failure keeps the first
    // stage.
    if (before != kJobFailed) job.job.lastFailureStage = before;
    ++job.failures;
  }
  if (action != "renew-lease") {
    job.reports.push_back(Report{.action = std::string(action), .agentID = agent.agent.id, .retry = retry,
                                 .message = message, .at = FormatTimeValue(now()), .accepted = true,
                                 .result = job.job.status});
  }
  dirty_ = true;
  return Answer{.status = 200, .body = JobWithoutPayload(job.job)};
}

}  // namespace calverin::cloudsim
