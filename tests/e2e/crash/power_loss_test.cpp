// Power loss. SIGKILL is not a power cut: after a killed process the kernel still writes what
// it was given. Here the real service runs under a recording layer (fs_recorder.c, with
// LD_PRELOAD) that writes down every change it makes to its data directory: writes, file and
// directory flushes, renames, removals, new directories. The run pairs the service, prints
// jobs, fails one at a resetting printer, is killed with a job printed but not acknowledged
// and started again. Then, for every point of the trace, every disk state a power cut there
// could leave is rebuilt (crash_states.h: only what was flushed is certain) and judged:
//
//   - pairing that the operator saw succeed is still there, readable;
//   - a job whose bytes had reached the printer still has its journal entry, "printing" or
//     "printed_pending_ack" (unless the cloud had accepted its final report and the entry
//     was deleted): with "claimed", or nothing, the next start could hand it back for
//     printing again, or let it go uncertain by its lease;
//   - no journal file is torn.
//
// The service is then started on the states (each distinct one once; at most --states of
// them, chosen evenly, the ones a power cut changed first) beside a simulator holding the
// cloud's state of the end of the run, and must start, read its pairing as the state holds
// it, report every readable entry as its state says (and never hand back a job that was on
// paper), name every unreadable file, and stop cleanly.
//
// The judgement has teeth: the same trace read as if the service had never flushed a
// directory must give states that break the rules above.
//
//   test_power_loss [--states N] [--keep DIR]
//
// --states 0 starts the service on every distinct state. CALVERIN_POWER_LOSS_STATES and
// CALVERIN_POWER_LOSS_KEEP set what the command line leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/context.h"
#include "crash_states.h"
#include "engine/messages.h"
#include "model/records.h"
#include "printer_relay.h"
#include "road_support.h"
#include "storage/protector.h"
#include "storage/store.h"
#include "support/temp_dir.h"
#include "sweep_jobs.h"

namespace calverin::e2e {
namespace {

constexpr uint64_t kPrinterID = 7;
constexpr std::string_view kJournalDir = "Calverin/PrintAgent/journal/";
constexpr std::string_view kCredentials = "Calverin/PrintAgent/credentials.bin";
// States built at one crash point at most; the judgement says when a point had more.
constexpr size_t kStatesPerPoint = 4096;
constexpr size_t kBlindStatesPerPoint = 32;

struct Options {
  size_t states = 40;
  fs::path keep;
};

Options options;
std::optional<std::string> isolationProblem;

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool IsTemp(const std::string& path) { return fs::path(path).filename().string().starts_with(".calverin-"); }

// What a disk state says to the service, decoded with the machine key.
struct Reading {
  std::optional<uint64_t> agent;            // readable credentials
  bool credentialsUnreadable = false;
  std::map<uint64_t, std::string> entries;  // journal entries by job: their state
  std::set<uint64_t> unreadable;            // journal files that cannot be decoded
};

Reading Read(const crash::Disk& disk, storage::Protector& protector) {
  Reading r;
  for (const auto& [path, node] : disk) {
    if (node.dir || IsTemp(path)) continue;
    if (path == kCredentials) {
      auto plain = protector.Unprotect(node.content());
      auto credentials = plain ? model::Decode<model::Credentials>(*plain) : Result<model::Credentials>(Err(plain.error()));
      if (credentials && credentials->agentID != 0) {
        r.agent = credentials->agentID;
      } else {
        r.credentialsUnreadable = true;
      }
    } else if (path.starts_with(kJournalDir) && path.ends_with(".bin")) {
      uint64_t job = 0;
      const std::string name = path.substr(kJournalDir.size());
      std::from_chars(name.data(), name.data() + name.size(), job);
      auto plain = protector.Unprotect(node.content());
      auto entry = plain ? model::Decode<model::JournalEntry>(*plain) : Result<model::JournalEntry>(Err(plain.error()));
      if (entry) {
        r.entries[job] = entry->state;
      } else {
        r.unreadable.insert(job);
      }
    }
  }
  return r;
}

// One disk state with what the run had done when the power went.
struct Verdict {
  size_t point = 0;
  crash::Disk disk;
  Reading reading;
  bool pairedBefore = false;     // the operator had seen the pairing succeed
  std::set<uint64_t> onPaper;    // jobs with bytes at the printer
  std::set<uint64_t> settled;    // jobs whose entry the service had deleted (the cloud knew)
  bool changed = false;          // differs from the disk without a power cut
  std::vector<std::string> problems;
};

class PowerLoss : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isolationProblem) GTEST_SKIP() << *isolationProblem;
    work_ = options.keep.empty() ? scratch_.path() : options.keep;
    std::error_code ec;
    fs::create_directories(work_, ec);
    ASSERT_FALSE(ec) << "create " << work_ << ": " << ec.message();
    programData_ = work_ / "programdata";
    fs::create_directories(programData_);
    simState_ = work_ / "sim-state";
    caFile_ = fs::path(CALVERIN_E2E_CA_DIR) / "ca.pem";
    fs::remove(caFile_);
    protector_ = storage::NewMachineProtector();

    std::string renderProblem;
    render_ = PageRenderer::Start(work_ / "renderer", renderProblem);
    ASSERT_TRUE(render_) << renderProblem;

    StartSim(simState_);
    const auto problem = StartRelayedPrinters(work_, {"normal", "reset"}, *admin_, kPrinterID, printers_);
    ASSERT_FALSE(problem) << *problem;
  }

  void TearDown() override {
    if (HasFailure()) {
      for (const fs::path& log : {sim_.log(), service_.log()}) PrintLogTail(log, 8000);
    }
    service_.Stop(30s);
    printers_.Stop();
    sim_.Stop(15s);
  }

  void StartSim(const fs::path& state) {
    sim_ = Child({CALVERIN_E2E_SIM, "--listen", fmt::format("127.0.0.1:{}", CALVERIN_E2E_SIM_PORT), "--ca-out",
                  caFile_.string(), "--state-dir", state.string()},
                 work_ / fmt::format("sim-{}.log", ++simStarts_));
    admin_.emplace("127.0.0.1", CALVERIN_E2E_SIM_PORT, caFile_);
    ASSERT_TRUE(Eventually([&] { return fs::exists(caFile_) && !admin_->Get("/admin").is_null(); }, 30s))
        << ReadFile(sim_.log());
  }

  void StartService(const fs::path& programData, bool recorded) {
    std::map<std::string, std::string> env{{"ProgramData", programData.string()}};
    if (recorded) {
      env.insert({{"LD_PRELOAD", CALVERIN_FS_RECORDER},
                  {"CALVERIN_FSREC_ROOT", programData.string()},
                  {"CALVERIN_FSREC_TRACE", (work_ / "trace").string()},
                  {"CALVERIN_FSREC_SKIP", "logs"},
                  {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    }
    service_ = Child({CALVERIN_E2E_SERVICE}, work_ / fmt::format("service-{:04}.log", ++serviceStarts_), env);
  }

  CtlResult Ctl(const std::vector<std::string>& args) { return RunCtl(CALVERIN_E2E_CTL, args, work_); }

  uint64_t Queue() {
    const int serial = static_cast<int>(jobs_.size()) + 1;
    std::string document = SweepDocument(serial);
    const json::Value answer = admin_->Post(fmt::format("/admin/printers/{}/jobs", kPrinterID), document);
    EXPECT_FALSE(answer.is_null()) << admin_->lastError;
    if (answer.is_null()) return 0;
    const uint64_t id = answer["items"][0]["id"].get<uint64_t>();
    SweptJob& job = jobs_[id];
    job.id = id;
    job.serial = serial;
    job.document = std::move(document);
    return id;
  }

  std::string Status(uint64_t job) {
    const json::Value j = admin_->Get(fmt::format("/admin/jobs/{}", job));
    return j.is_null() ? "" : j["job"]["status"].get<std::string>();
  }

  bool Final(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      const std::string s = Status(id);
      if (s != "printed" && s != "failed" && s != "uncertain") return false;
    }
    return true;
  }

  // The run the trace records.
  void Record() {
    StartService(programData_, true);
    ASSERT_TRUE(Eventually([&] { return Ctl({"snapshot"}).exitStatus == 0; }, 90s)) << ReadFile(service_.log());
    const json::Value code = admin_->Post("/admin/pairing-codes", R"({"agent_name":"Kitchen PC"})");
    ASSERT_FALSE(code.is_null()) << admin_->lastError;
    const CtlResult paired = Ctl({"pair", code["pairing_code"].get<std::string>()});
    ASSERT_EQ(paired.exitStatus, 0) << paired.out << ReadFile(service_.log());
    pairedNs_ = MonotonicNs();

    // Three jobs printed, one failed by a printer that resets the connection.
    std::vector<uint64_t> ids{Queue(), Queue(), Queue()};
    ASSERT_TRUE(Eventually([&] { return Final(ids); }, 90s)) << ReadFile(service_.log());
    printers_.relay->RouteNext(PrinterRelay::Route::kReset);
    const uint64_t failed = Queue();
    ASSERT_TRUE(Eventually([&] { return Final({failed}); }, 90s)) << ReadFile(service_.log());
    EXPECT_EQ(Status(failed), "failed");

    // One printed but not acknowledged when the service is killed; the next start
    // acknowledges it.
    ASSERT_FALSE(admin_->Post("/admin/holds", R"({"action":"complete","hold":true})").is_null()) << admin_->lastError;
    const uint64_t pending = Queue();
    storage::Store store(storage::PathsUnder(programData_), protector_);
    ASSERT_TRUE(Eventually([&] {
      auto entry = store.ReadJournal(pending);
      return entry && *entry && (*entry)->state == model::kJournalPrintedPendingAck;
    }, 90s)) << ReadFile(service_.log());
    service_.Kill();
    ASSERT_FALSE(admin_->Post("/admin/holds", R"({"action":"complete","hold":false,"waiting":"drop"})").is_null())
        << admin_->lastError;
    const auto before = admin_->Heartbeats();
    ASSERT_TRUE(before);
    StartService(programData_, true);
    ASSERT_TRUE(Eventually([&] { return Final({pending}); }, 90s)) << ReadFile(service_.log());
    EXPECT_EQ(Status(pending), "printed");
    ids = {Queue(), Queue()};
    ASSERT_TRUE(Eventually([&] { return Final(ids); }, 90s)) << ReadFile(service_.log());
    EXPECT_EQ(service_.Stop(30s), 0) << ReadFile(service_.log());
  }

  // The jobs whose bytes reached the printer side, and when their first byte came.
  std::map<uint64_t, int64_t> OnPaper() {
    for (auto& [id, job] : jobs_) Expect(job, Render(job));
    const JobIndex index(jobs_, [&](const SweptJob& job) { return Render(job); });
    std::map<uint64_t, int64_t> first;
    for (const auto& c : printers_.relay->Connections()) {
      const auto owners = index.Owners(c.head, c.bytes == c.head.size());
      EXPECT_EQ(owners.size(), 1u) << "connection " << c.number << " of " << c.bytes << " bytes is no single job's";
      if (owners.size() != 1) continue;
      auto [it, fresh] = first.emplace(owners.front(), c.firstByteNs);
      if (!fresh) it->second = std::min(it->second, c.firstByteNs);
    }
    return first;
  }

  std::string Render(const SweptJob& job) { return (*render_)(job.document); }

  // Every state of every crash point, judged without starting the service.
  struct Judgement {
    size_t states = 0;
    bool truncated = false;  // some point had more states than were built
    size_t brokenStates = 0;
    std::vector<std::string> broken;
    // The states that differ in what the service reads (Key), each with its first point,
    // those a power cut changed first.
    std::vector<Verdict> distinct;
    size_t changed = 0;
  };

  // `perPoint` bounds the states built at each point.
  Judgement Judge(const crash::PowerCuts& cuts, const std::map<uint64_t, int64_t>& firstBytes, size_t perPoint) {
    Judgement out;
    std::set<std::string> keys;
    std::vector<Verdict> unchanged;
    for (size_t k = 0; k <= cuts.size(); ++k) {
      const int64_t at = cuts.TimeOf(k);
      std::set<uint64_t> onPaper, settled;
      for (const auto& [job, ns] : firstBytes) {
        if (ns < at) onPaper.insert(job);
      }
      for (size_t r = 0; r < k; ++r) {
        const crash::Record& rec = cuts.record(r);
        if (rec.type == FSREC_UNLINK && rec.path1.starts_with(kJournalDir)) {
          uint64_t job = 0;
          const std::string name = rec.path1.substr(kJournalDir.size());
          std::from_chars(name.data(), name.data() + name.size(), job);
          settled.insert(job);
        }
      }
      bool cut = false;
      for (crash::State& state : cuts.States(k, perPoint, &cut)) {
        ++out.states;
        out.truncated = out.truncated || cut;
        Verdict v{.point = k, .disk = std::move(state.disk), .pairedBefore = pairedNs_ < at, .onPaper = onPaper,
                  .settled = settled, .changed = state.changed};
        v.reading = Read(v.disk, *protector_);
        if (v.pairedBefore && !v.reading.agent) v.problems.push_back("the pairing the operator saw succeed is gone");
        for (uint64_t job : onPaper) {
          if (settled.contains(job)) continue;
          auto it = v.reading.entries.find(job);
          if (it == v.reading.entries.end() || it->second == model::kJournalClaimed) {
            v.problems.push_back(fmt::format("job {} is on paper but its journal entry reads {}", job,
                                             it == v.reading.entries.end() ? "nothing" : Quote(it->second)));
          }
        }
        for (uint64_t job : v.reading.unreadable) v.problems.push_back(fmt::format("journal entry {}.bin is torn", job));
        if (v.reading.credentialsUnreadable) v.problems.push_back("credentials.bin is torn");
        if (!v.problems.empty()) ++out.brokenStates;
        for (const auto& p : v.problems) out.broken.push_back(fmt::format("point {}: {}", k, p));
        if (keys.insert(Key(v)).second) {
          if (v.changed) ++out.changed;
          (v.changed ? out.distinct : unchanged).push_back(std::move(v));
        }
      }
    }
    for (auto& v : unchanged) out.distinct.push_back(std::move(v));
    return out;
  }

  // What the service is given to read, and what the judgement rests on: states that agree
  // in these are started once.
  static std::string Key(const Verdict& v) {
    std::string key = fmt::format("paired {}; paper", v.pairedBefore);
    for (uint64_t job : v.onPaper) {
      if (v.reading.entries.contains(job)) key += fmt::format(" {}", job);
    }
    int temps = 0;
    for (const auto& [path, node] : v.disk) {
      if (IsTemp(path)) {
        ++temps;
        continue;
      }
      key += fmt::format("; {} {:o} {}", path, node.mode, node.hash);
    }
    return key + fmt::format("; temporary files {}", temps);
  }

  // Starts the service on one state beside the cloud as the run left it. Returns what went
  // wrong.
  std::vector<std::string> Start(const Verdict& v, size_t number) {
    std::vector<std::string> problems;
    const fs::path dir = work_ / fmt::format("state-{:04}", number);
    const fs::path programData = dir / "programdata";
    const fs::path simState = dir / "sim-state";
    if (auto made = crash::Materialize(v.disk, programData); !made) return {made.error().Message()};
    std::error_code ec;
    fs::copy(simBase_, simState, fs::copy_options::recursive, ec);
    if (ec) return {fmt::format("copy the simulator's state: {}", ec.message())};
    StartSim(simState);
    if (HasFatalFailure()) return {"the simulator did not start"};
    const json::Value before = admin_->Get("/admin/jobs");
    const auto heartbeats = admin_->Heartbeats();

    StartService(programData, false);
    CtlResult snapshot;
    std::optional<int> ended;
    const bool answered = Eventually([&] {
      if ((ended = service_.Wait(0ms))) return true;
      snapshot = Ctl({"snapshot"});
      return snapshot.exitStatus == 0;
    }, 90s);
    if (ended || !answered) {
      problems.push_back(ended ? fmt::format("the service ended with status {} at its start", *ended)
                               : "the service never answered");
    } else {
      // Recovery has run once the first heartbeat is out (paired), or once its outcome is
      // published (not paired).
      if (v.reading.agent) {
        if (!Eventually([&] { auto now = admin_->Heartbeats(); return now && heartbeats && *now > *heartbeats; }, 60s)) {
          problems.push_back("the service never sent its first heartbeat");
        }
      } else if (!v.reading.entries.empty() || !v.reading.unreadable.empty() || v.reading.credentialsUnreadable) {
        Eventually([&] {
          snapshot = Ctl({"snapshot"});
          return snapshot.json.is_object() &&
                 !snapshot.json.value("snapshot", json::Value::object()).value("last_error", "").empty();
        }, 30s);
      }
      snapshot = Ctl({"snapshot"});
      const json::Value shown = snapshot.json.is_object() ? snapshot.json.value("snapshot", json::Value::object())
                                                          : json::Value::object();
      const bool paired = shown.value("paired", false);
      if (paired != v.reading.agent.has_value()) {
        problems.push_back(fmt::format("the snapshot says paired {} for a state whose credentials {}", paired,
                                       v.reading.agent ? "are readable" : "are not"));
      }
      const std::string lastError = shown.value("last_error", "");
      if (v.reading.credentialsUnreadable && lastError.empty()) {
        problems.push_back("unreadable credentials without a message to the operator");
      }
      if (!v.reading.agent && !v.reading.entries.empty() && lastError != engine::msg::kRecoveryFailed) {
        problems.push_back(fmt::format("journal entries without credentials, and the snapshot says {}", Quote(lastError)));
      }
    }
    // What the start reported to the cloud, job by job.
    const json::Value after = admin_->Get("/admin/jobs");
    std::map<uint64_t, size_t> seen;
    for (const auto& item : before["items"]) seen[item["job"]["id"].get<uint64_t>()] = item["reports"].size();
    std::map<uint64_t, std::vector<json::Value>> reports;
    for (const auto& item : after["items"]) {
      const uint64_t id = item["job"]["id"].get<uint64_t>();
      const auto& all = item["reports"];
      for (size_t i = seen[id]; i < all.size(); ++i) reports[id].push_back(all[i]);
    }
    for (const auto& [job, list] : reports) {
      for (const auto& r : list) {
        if (r["action"] == "fail" && r["retry"] == true && v.onPaper.contains(job)) {
          problems.push_back(fmt::format("job {} was on paper and is handed back for printing again", job));
        }
      }
    }
    if (v.reading.agent) {
      for (const auto& [job, state] : v.reading.entries) {
        const auto& list = reports[job];
        auto reported = [&](std::string_view action, std::optional<bool> retry) {
          return std::any_of(list.begin(), list.end(), [&](const json::Value& r) {
            return r["action"] == action && (!retry || r["retry"] == *retry);
          });
        };
        const bool ok = state == model::kJournalClaimed    ? reported("fail", true)
                        : state == model::kJournalPrinting ? reported("fail", false)
                                                           : reported("complete", std::nullopt);
        if (!ok) problems.push_back(fmt::format("job {}'s entry {} was not reported", job, Quote(state)));
      }
    }
    const int stopped = service_.Stop(30s);
    if (!ended && stopped != 0) problems.push_back(fmt::format("the service stopped with status {}", stopped));
    const std::string log = ReadFile(service_.log());
    std::string serviceLog;
    for (const auto& entry : fs::recursive_directory_iterator(programData, ec)) {
      if (entry.path().extension() == ".log") serviceLog += ReadFile(entry.path());
    }
    for (uint64_t job : v.reading.unreadable) {
      if (serviceLog.find(fmt::format("read journal {}.bin", job)) == std::string::npos) {
        problems.push_back(fmt::format("journal file {}.bin is unreadable and the log does not say so", job));
      }
    }
    sim_.Stop(15s);
    if (problems.empty() && options.keep.empty()) fs::remove_all(dir, ec);
    if (!problems.empty()) problems.push_back("service output: " + log.substr(log.size() > 3000 ? log.size() - 3000 : 0));
    return problems;
  }

  calverin::testing::TempDir scratch_;
  fs::path work_;
  fs::path programData_;
  fs::path simState_;
  fs::path simBase_;
  fs::path caFile_;
  std::shared_ptr<storage::Protector> protector_;
  std::unique_ptr<PageRenderer> render_;
  Child sim_;
  int simStarts_ = 0;
  std::optional<SimAdmin> admin_;
  RelayedPrinters printers_;
  Child service_;
  int serviceStarts_ = 0;
  int64_t pairedNs_ = 0;
  std::map<uint64_t, SweptJob> jobs_;
};

TEST_F(PowerLoss, EveryDiskAPowerCutCanLeaveKeepsPairingAndTheJournalsPromise) {
  Record();
  ASSERT_FALSE(HasFatalFailure());
  const std::map<uint64_t, int64_t> firstBytes = OnPaper();
  ASSERT_GE(firstBytes.size(), 7u) << "fewer jobs reached the printer than the run sent there";
  // The cloud as the run left it, for every start; no printer answers them.
  sim_.Stop(15s);
  printers_.Stop();
  simBase_ = work_ / "sim-base";
  fs::copy(simState_, simBase_, fs::copy_options::recursive);

  auto trace = crash::ReadTrace(work_ / "trace");
  ASSERT_TRUE(trace) << trace.error().Message();

  const crash::PowerCuts cuts(*trace);
  const Judgement judged = Judge(cuts, firstBytes, kStatesPerPoint);
  // The same trace as if the service flushed no directory: the judgement must object. Its
  // states are far more (nothing in a directory is ever certain); a few at each point do.
  const Judgement blind = Judge(crash::PowerCuts(*trace, true), firstBytes, kBlindStatesPerPoint);

  // The service is started on the distinct states, spread evenly over them when there are
  // more than --states.
  const auto& distinct = judged.distinct;
  std::vector<size_t> chosen;
  const size_t count = options.states == 0 ? distinct.size() : std::min(options.states, distinct.size());
  for (size_t n = 0; n < count; ++n) chosen.push_back(n * distinct.size() / count);

  // The font cache is rebuilt, not recovered: the starts say whether they met it whole.
  constexpr std::string_view kFontIndex = "Calverin/PrintAgent/font-cache/font-index.bin";
  size_t fontIndexBytes = 0;
  for (const Verdict& v : distinct) {
    if (auto it = v.disk.find(std::string(kFontIndex)); it != v.disk.end()) {
      fontIndexBytes = std::max(fontIndexBytes, it->second.content().size());
    }
  }
  std::map<std::string, int> outcomes;
  std::vector<std::string> startProblems;
  for (size_t n = 0; n < chosen.size() && !HasFatalFailure(); ++n) {
    const Verdict& v = distinct[chosen[n]];
    const auto problems = Start(v, n);
    std::string kind = v.reading.agent ? "paired" : "not paired";
    for (const auto& [job, state] : v.reading.entries) kind += " " + state;
    if (!v.reading.unreadable.empty()) kind += " unreadable";
    if (auto it = v.disk.find(std::string(kFontIndex)); it == v.disk.end()) {
      kind += ", no font index";
    } else if (it->second.content().size() < fontIndexBytes) {
      kind += ", font index cut short";
    }
    ++outcomes[fmt::format("{}: {}", kind, problems.empty() ? "as it should" : "wrong")];
    for (const auto& p : problems) startProblems.push_back(fmt::format("state {} (point {}): {}", n, v.point, p));
  }

  std::string outcomeText;
  for (const auto& [what, n] : outcomes) outcomeText += fmt::format("\n    {} {}", n, what);
  std::cout << fmt::format(
                   "power loss: {} changes recorded, {} crash points, {} disk states ({} distinct to the service, {} of "
                   "them changed by the power cut{}), {} broke the rules\n"
                   "  without its directory flushes the same run leaves more; {} of them built, {} broken\n"
                   "  the service started on {} states:{}",
                   cuts.size(), cuts.size() + 1, judged.states, distinct.size(), judged.changed,
                   judged.truncated ? "; more left out at some points" : "", judged.brokenStates, blind.states,
                   blind.brokenStates, chosen.size(), outcomeText)
            << std::endl;

  auto lines = [](const std::vector<std::string>& items) {
    std::string text;
    for (size_t i = 0; i < items.size() && i < 40; ++i) text += "\n  " + items[i];
    if (items.size() > 40) text += fmt::format("\n  ... and {} more", items.size() - 40);
    return text;
  };
  // The broken rules by kind (their numbers taken out), then the first of them.
  std::map<std::string, int> kinds;
  for (const auto& p : judged.broken) {
    std::string kind;
    for (char c : p.substr(p.find(':') + 1)) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) kind += c;
      else if (kind.empty() || kind.back() != 'N') kind += 'N';
    }
    ++kinds[kind];
  }
  std::string kindText;
  for (const auto& [kind, n] : kinds) kindText += fmt::format("\n  {} times:{}", n, kind);
  EXPECT_TRUE(judged.broken.empty()) << "disk states a power cut can leave that break the rules:" << kindText
                                     << "\nthe first of them:" << lines(judged.broken);
  EXPECT_TRUE(startProblems.empty()) << "starts of the service that went wrong:" << lines(startProblems);
  EXPECT_GT(blind.brokenStates, 0u) << "the judgement found nothing wrong with a service that never flushes a directory";
  EXPECT_GT(judged.changed, 0u) << "no power cut changed anything: the trace holds no unflushed change";
}

std::optional<std::string> ReadOptions(int argc, char** argv) {
  if (const char* v = std::getenv("CALVERIN_POWER_LOSS_STATES"); v != nullptr && *v != '\0') {
    if (std::from_chars(v, v + std::strlen(v), options.states).ec != std::errc()) return fmt::format("invalid state count {}", v);
  }
  if (const char* v = std::getenv("CALVERIN_POWER_LOSS_KEEP"); v != nullptr && *v != '\0') options.keep = v;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag != "--states" && flag != "--keep") return fmt::format("unknown option {}", flag);
    if (i + 1 >= argc) return fmt::format("option {} needs a value", flag);
    const std::string value = argv[++i];
    if (flag == "--keep") {
      options.keep = value;
    } else {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), options.states);
      if (ec != std::errc() || end != value.data() + value.size()) return fmt::format("invalid state count {}", value);
    }
  }
  return std::nullopt;
}

}  // namespace
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto problem = calverin::e2e::ReadOptions(argc, argv)) {
    std::cerr << "test_power_loss: " << *problem << "\nusage: test_power_loss [--states N] [--keep DIR]\n";
    return 2;
  }
  // Private namespaces while the process still has one thread (road_support.h).
  calverin::e2e::isolationProblem = calverin::e2e::IsolateProcess(CALVERIN_E2E_CA_DIR);
  return RUN_ALL_TESTS();
}
