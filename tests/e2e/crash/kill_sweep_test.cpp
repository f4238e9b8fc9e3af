// The kill sweep: the real service is killed with SIGKILL while jobs flow from the cloud
// simulator to the virtual printer, started again on the same data folder, and killed
// again, many times over. After the last start it is left to settle, and then the cloud's
// record of every job is held against what the printers received:
//
//   - no job reached a printer twice (every job's document carries a serial number, so each
//     page a printer saved, whole or cut short by a kill, belongs to exactly one job);
//   - no job was lost: every job ends printed, failed or uncertain at the cloud, uncertain
//     only by the agent's own report (not because its lease ran out), and the journal is
//     empty;
//   - every job acknowledged as printed is on paper once and whole; every uncertain job
//     reached the printer stage (a kill found it "printing", or bytes of it reached a
//     printer); every failed job was reported so by the agent without retry and is on paper
//     at most as the part a resetting printer took; every page belongs to one of them.
//
// Most kills are aimed, so that the sweep cannot pass having tested nothing: at the moment
// an entry is written "claimed" (after a short random delay) or "printed_pending_ack" (the
// journal directory is watched), or inside a page (the printers sit behind a relay in the
// test that stops the connection at a chosen byte and kills the service there, or kills it
// as "printing" is written, before the first byte). The rest fall at random moments, timed
// from the start of the process or from its first heartbeat. Aims come in shuffled decks, so
// every aim recurs however short the run. The sweep fails unless kills left each journal
// state behind at least --min-per-state times, a third of them found a job in flight, the
// pages of the jobs killed while printing were cut at three or more different points, and
// whole pages were on paper before the last kill.
//
// Faults come with the kills: one life in every few (--fault-every) has one, in turn from a
// shuffled deck: the printer resets the connection after its first bytes or stalls (the
// virtual printer's modes, behind the relay), or the cloud holds the agent's renewals,
// acknowledgements or failure reports and then answers late or drops them unanswered, or
// kills the service while it holds one and answers that afterwards (the answer is lost).
//
//   test_kill_sweep [--kills N] [--seed S] [--time-limit SECONDS] [--lease SECONDS]
//                   [--max-life MILLISECONDS] [--backlog N] [--min-per-state N]
//                   [--fault-every N] [--keep DIR]
//
// The same settings can come from CALVERIN_KILL_SWEEP_KILLS, _SEED, _TIME_LIMIT, _LEASE,
// _MAX_LIFE, _BACKLOG, _MIN_PER_STATE, _FAULT_EVERY and _KEEP; the command line wins. The
// seed fixes the aims, faults, kill moments and the sizes of the waves of jobs; it is printed
// first, so a failing run can be repeated (the real programs' own timing still varies from
// run to run). --time-limit bounds the kill phase: the sweep stops killing when it has
// passed, and says so. --fault-every 0 turns the faults off. --keep leaves the programs'
// logs, the data folder and the printed pages in DIR.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <fmt/format.h>

#include "core/context.h"
#include "journal_watch.h"
#include "printer_relay.h"
#include "road_support.h"
#include "storage/store.h"
#include "support/temp_dir.h"
#include "sweep_jobs.h"

namespace calverin::e2e {
namespace {

constexpr uint64_t kPrinterID = 7;
constexpr std::string_view kHandedBackMessage = "Print Agent restarted before physical printing";
// How long an aimed kill waits for its moment before it kills anyway: longer than a stalled
// printer holds the service up.
constexpr auto kAimLimit = 45s;

struct SweepOptions {
  int kills = 300;
  uint64_t seed = 0;
  bool seedGiven = false;
  std::chrono::seconds timeLimit{1800};
  int leaseSeconds = 30;
  std::chrono::milliseconds maxLife{6000};
  int backlog = 8;
  int minPerState = 2;
  int faultEvery = 3;
  fs::path keep;
};

SweepOptions options;
std::optional<std::string> isolationProblem;

// The command that repeats this run's aims, faults, kill moments and waves.
std::string RepeatCommand() {
  return fmt::format(
      "test_kill_sweep --kills {} --seed {} --time-limit {} --lease {} --max-life {} --backlog {} --min-per-state {} "
      "--fault-every {}",
      options.kills, options.seed, options.timeLimit.count(), options.leaseSeconds, options.maxLife.count(),
      options.backlog, options.minPerState, options.faultEvery);
}

enum class Aim { kRandom, kClaimed, kPrinting, kPendingAck };
enum class Fault { kNone, kPrinterReset, kPrinterStall, kCloudLate, kCloudDropped, kCloudAnswerLost };

constexpr std::string_view AimName(Aim aim) {
  switch (aim) {
    case Aim::kClaimed: return "claimed";
    case Aim::kPrinting: return "printing";
    case Aim::kPendingAck: return "printed_pending_ack";
    default: return "random";
  }
}

constexpr std::string_view FaultName(Fault fault) {
  switch (fault) {
    case Fault::kPrinterReset: return "printer reset";
    case Fault::kPrinterStall: return "printer stall";
    case Fault::kCloudLate: return "cloud answer late";
    case Fault::kCloudDropped: return "cloud request lost";
    case Fault::kCloudAnswerLost: return "cloud answer lost";
    default: return "none";
  }
}

// Draws from a deck of cards, shuffled anew each time it runs out: every card comes up
// once per round, in an order the seed fixes.
template <typename T>
class Deck {
 public:
  Deck(std::vector<T> cards, std::mt19937_64& random) : cards_(std::move(cards)), random_(random) {}
  T Next() {
    if (next_ == 0) std::shuffle(cards_.begin(), cards_.end(), random_);
    T card = cards_[next_];
    next_ = (next_ + 1) % cards_.size();
    return card;
  }

 private:
  std::vector<T> cards_;
  std::mt19937_64& random_;
  size_t next_ = 0;
};

class KillSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isolationProblem) GTEST_SKIP() << *isolationProblem;
    work_ = options.keep.empty() ? scratch_.path() : options.keep;
    std::error_code ec;
    fs::create_directories(work_, ec);
    ASSERT_FALSE(ec) << "create " << work_ << ": " << ec.message();
    programData_ = work_ / "programdata";
    journalDir_ = programData_ / "Calverin" / "PrintAgent" / "journal";
    journal_.emplace(storage::PathsUnder(programData_), storage::NewMachineProtector());
    caFile_ = fs::path(CALVERIN_E2E_CA_DIR) / "ca.pem";
    fs::remove(caFile_);
    events_.open(work_ / "sweep.log", std::ios::app);

    std::string renderProblem;
    render_ = PageRenderer::Start(work_ / "renderer", renderProblem);
    ASSERT_TRUE(render_) << renderProblem;
    pageBytes_ = render(SweepDocument(1)).size();
    ASSERT_GT(pageBytes_, kExpectedStart) << "the sweep's document is too short to tell jobs apart";

    sim_ = Child({CALVERIN_E2E_SIM, "--listen", fmt::format("127.0.0.1:{}", CALVERIN_E2E_SIM_PORT), "--ca-out",
                  caFile_.string()},
                 work_ / "sim.log");
    ASSERT_TRUE(Eventually([&] { return fs::exists(caFile_); }, 30s)) << ReadFile(sim_.log());
    admin_.emplace("127.0.0.1", CALVERIN_E2E_SIM_PORT, caFile_);

    const auto problem = StartRelayedPrinters(work_, {"normal", "reset", "stall"}, *admin_, kPrinterID, printers_);
    ASSERT_FALSE(problem) << *problem;
    relay_ = printers_.relay.get();
    // The cloud's own claim limit; the lease decides how long a job that a killed run had
    // claimed but not begun waits before the cloud hands it out again.
    ASSERT_FALSE(admin_->Put("/admin/retry-policy",
                                  json::Encode({{"lease_duration_seconds", options.leaseSeconds},
                                                {"default_claim_limit", 5},
                                                {"max_claim_limit", 20}}))
                     .is_null())
        << admin_->lastError;

    StartService();
    ASSERT_TRUE(Eventually([&] { return Ctl({"snapshot"}).exitStatus == 0; }, 90s)) << ReadFile(service_.log());
    const json::Value code = admin_->Post("/admin/pairing-codes", R"({"agent_name":"Kitchen PC"})");
    ASSERT_FALSE(code.is_null()) << admin_->lastError;
    const CtlResult paired = Ctl({"pair", code["pairing_code"].get<std::string>()});
    ASSERT_EQ(paired.exitStatus, 0) << paired.out << ReadFile(service_.log());
    // The service made the journal directory at its start.
    watch_.emplace(journalDir_, *journal_);
    ASSERT_TRUE(watch_->problem().empty()) << watch_->problem();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "kill sweep failed; repeat with: " << RepeatCommand() << "\n";
      events_.flush();
      PrintLogTail(work_ / "sweep.log");
      PrintLogTail(sim_.log());
      for (auto& [mode, printer] : printers_.programs) PrintLogTail(printer.log(), 3000);
      std::error_code ec;
      for (const auto& entry : fs::recursive_directory_iterator(programData_, fs::directory_options::skip_permission_denied, ec)) {
        if (entry.path().extension() == ".log") PrintLogTail(entry.path(), 20000);
      }
    }
    disarm();
    watch_.reset();
    service_.Stop(30s);
    printers_.Stop();
    sim_.Stop(15s);
  }

  std::string render(const std::string& document) { return (*render_)(document); }

  void StartService() {
    service_ = Child({CALVERIN_E2E_SERVICE}, work_ / fmt::format("service-{:04}.log", ++serviceStarts_),
                     {{"ProgramData", programData_.string()}});
  }

  CtlResult Ctl(const std::vector<std::string>& args) { return RunCtl(CALVERIN_E2E_CTL, args, work_); }

  // Queues jobs until the cloud holds `backlog` waiting ones: work keeps flowing while the
  // service lives, without a pile that the settle would take long to print.
  void TopUp() {
    const json::Value queued = admin_->Get("/admin/jobs?status=queued");
    if (queued.is_null()) {
      ADD_FAILURE() << "list queued jobs: " << admin_->lastError;
      return;
    }
    const int waiting = static_cast<int>(queued["items"].size());
    // Waves of varying size, so claims sometimes come back full and sometimes short.
    const int wave = std::uniform_int_distribution<int>(0, options.backlog)(waves_);
    for (int i = waiting; i < std::min(options.backlog, waiting + wave); ++i) {
      const int serial = static_cast<int>(jobs_.size()) + 1;
      std::string document = SweepDocument(serial);
      const json::Value answer = admin_->Post(fmt::format("/admin/printers/{}/jobs", kPrinterID), document);
      if (answer.is_null()) {
        ADD_FAILURE() << "queue a job: " << admin_->lastError;
        return;
      }
      const uint64_t id = answer["items"][0]["id"].get<uint64_t>();
      SweptJob& job = jobs_[id];
      job.id = id;
      job.serial = serial;
      job.document = std::move(document);
    }
  }

  size_t CountBins(bool wholeOnly = false) const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(printers_.dirs.at("normal"), ec)) {
      if (entry.path().extension() != ".bin") continue;
      if (!wholeOnly || fs::file_size(entry.path(), ec) == pageBytes_) ++n;
    }
    return n;
  }

  size_t JournalEntries() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(journalDir_, ec)) {
      if (entry.path().extension() == ".bin") ++n;
    }
    return n;
  }

  // The aimed kill: the relay's or the journal watch's thread kills the service at its
  // moment and wakes the sweep.
  void killFromTrip() {
    std::lock_guard lock(tripMu_);
    if (armedPid_ > 0) {
      ::kill(armedPid_, SIGKILL);
      tripped_ = true;
    }
    tripCv_.notify_all();
  }

  void arm(Aim aim, double point, std::chrono::milliseconds delay) {
    {
      std::lock_guard lock(tripMu_);
      armedPid_ = service_.pid();
    }
    switch (aim) {
      case Aim::kClaimed:
        watch_->Arm(std::string(model::kJournalClaimed), [this, delay](uint64_t) {
          std::this_thread::sleep_for(delay);  // somewhere between the write and the renewal
          killFromTrip();
        });
        break;
      case Aim::kPendingAck:
        watch_->Arm(std::string(model::kJournalPrintedPendingAck), [this](uint64_t) { killFromTrip(); });
        break;
      case Aim::kPrinting:
        if (point == 0) {
          // "printing" is on disk and the printer's turn has come, before the first byte.
          watch_->Arm(std::string(model::kJournalPrinting), [this](uint64_t) { killFromTrip(); });
        } else {
          relay_->ArmTrip(static_cast<size_t>(point * static_cast<double>(pageBytes_)), [this] { killFromTrip(); });
        }
        break;
      default:
        break;
    }
  }

  void disarm() {
    {
      std::lock_guard lock(tripMu_);
      armedPid_ = 0;
    }
    if (watch_) watch_->Disarm();
    if (relay_) relay_->Disarm();
  }

  bool setHold(const std::string& action, bool hold, std::string_view waiting = "answer") {
    const json::Value answer =
        admin_->Post("/admin/holds", json::Encode({{"action", action}, {"hold", hold}, {"waiting", std::string(waiting)}}));
    EXPECT_FALSE(answer.is_null()) << admin_->lastError;
    return !answer.is_null();
  }

  // Whether any of the agent's requests waits on a hold now.
  bool holdCaught() {
    const json::Value holds = admin_->Get("/admin/holds");
    return !holds.is_null() && !holds["waiting"].empty();
  }

  // Kills the service many times, each time at a moment its aim picks, starting it again
  // after each kill.
  void Sweep() {
    // Aims, faults and kill moments have a generator of their own, so the seed fixes them
    // however many waves the programs' timing lets through.
    std::mt19937_64 random(options.seed);
    Deck<Aim> aims({Aim::kRandom, Aim::kRandom, Aim::kClaimed, Aim::kClaimed, Aim::kPrinting, Aim::kPrinting,
                    Aim::kPrinting, Aim::kPrinting, Aim::kPendingAck, Aim::kPendingAck},
                   random);
    Deck<Fault> faults({Fault::kPrinterReset, Fault::kPrinterStall, Fault::kCloudLate, Fault::kCloudDropped,
                        Fault::kCloudAnswerLost},
                       random);
    Deck<std::string> actions({"renew-lease", "complete", "fail"}, random);
    std::uniform_int_distribution<int64_t> life(0, options.maxLife.count());
    std::uniform_int_distribution<int> quarter(0, 3);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::uniform_int_distribution<int> claimedDelay(0, 40);
    std::uniform_int_distribution<int> holdFor(300, 3000);
    const auto start = std::chrono::steady_clock::now();
    std::optional<int64_t> heartbeats = admin_->Heartbeats();
    ASSERT_TRUE(heartbeats) << admin_->lastError;
    auto startedAt = std::chrono::steady_clock::now();
    bool running = true;  // the first run is paired and under way already
    for (kills_ = 0; kills_ < options.kills && !HasFatalFailure();) {
      if (std::chrono::steady_clock::now() - start >= options.timeLimit) {
        timeBoundReached_ = true;
        break;
      }
      const Aim aim = aims.Next();
      // A quarter of the printing aims kill as "printing" is written, the rest at a byte
      // of the page (its last included: the service waits for the acknowledgement).
      const double point = aim == Aim::kPrinting && quarter(random) != 0 ? std::max(unit(random), 1e-9) : 0.0;
      const auto delay = std::chrono::milliseconds(claimedDelay(random));
      const bool fromStart = quarter(random) == 0;
      const auto lived = std::chrono::milliseconds(life(random));
      const Fault fault = options.faultEvery > 0 && kills_ % options.faultEvery == options.faultEvery - 1 ? faults.Next()
                                                                                                         : Fault::kNone;
      const std::string action = fault >= Fault::kCloudLate ? actions.Next() : "";
      // A lost answer has a moment of its own: the kill comes while the cloud holds the
      // request, which it answers afterwards, to nobody.
      const bool killWhenHeld = fault == Fault::kCloudAnswerLost;
      const auto holdTime = std::chrono::milliseconds(holdFor(random));

      // The fault is in place before the life starts, so it can meet its recovery too.
      if (fault == Fault::kPrinterReset) relay_->RouteNext(PrinterRelay::Route::kReset);
      if (fault == Fault::kPrinterStall) relay_->RouteNext(PrinterRelay::Route::kStall);
      if (!action.empty()) {
        ASSERT_TRUE(setHold(action, true));
      }
      bool holdLifted = action.empty();
      bool caught = false;
      std::optional<std::chrono::steady_clock::time_point> caughtAt;
      if (!running) {
        StartService();
        startedAt = std::chrono::steady_clock::now();
      }
      const auto lifeStart = std::chrono::steady_clock::now();
      // A service that ends by itself crashed: nothing in this sweep stops it.
      std::optional<int> ended;
      auto anchor = startedAt;
      if (aim == Aim::kRandom && !fromStart && !running) {
        const int64_t before = *heartbeats;
        const bool reached = Eventually([&] {
          TopUp();
          heartbeats = admin_->Heartbeats();
          return (heartbeats && *heartbeats > before) || (ended = service_.Wait(0ms)).has_value();
        }, 90s);
        ASSERT_TRUE(reached && heartbeats) << fmt::format("start {} of the service never reached the cloud", serviceStarts_)
                                           << "\n" << ReadFile(service_.log());
        anchor = std::chrono::steady_clock::now();
      }
      {
        std::lock_guard lock(tripMu_);
        tripped_ = false;
      }
      if (!killWhenHeld) arm(aim, point, delay);
      const auto killAt = aim == Aim::kRandom && !killWhenHeld ? anchor + lived : lifeStart + kAimLimit;
      bool hit = false;
      while (!ended) {
        TopUp();
        const auto now = std::chrono::steady_clock::now();
        // A late or lost request waits from the moment one is caught; the one whose answer
        // is lost waits for the kill.
        if (!holdLifted && !caughtAt && holdCaught()) caughtAt = now;
        if (killWhenHeld && caughtAt) break;
        if (!holdLifted && caughtAt && now - *caughtAt >= holdTime && fault != Fault::kCloudAnswerLost) {
          caught = true;
          holdLifted = setHold(action, false, fault == Fault::kCloudDropped ? "drop" : "answer");
        }
        {
          std::unique_lock lock(tripMu_);
          if (tripped_ || now >= killAt) {
            hit = tripped_;
            break;
          }
          if (tripCv_.wait_until(lock, std::min(killAt, now + 300ms), [&] { return tripped_; })) continue;
        }
        ended = service_.Wait(0ms);
      }
      disarm();
      if (ended) {
        FAIL() << fmt::format("the service ended by itself with status {} before kill {}", *ended, kills_ + 1)
               << "\n" << ReadFile(service_.log());
      }
      service_.Kill();
      ++kills_;
      // A held request of the killed run is answered now, into a closed connection, or
      // dropped as if it had never arrived.
      if (!holdLifted) {
        caught = caughtAt.has_value() || holdCaught();
        ASSERT_TRUE(setHold(action, false, fault == Fault::kCloudDropped ? "drop" : "answer"));
      }
      if (fault != Fault::kNone) {
        ++faultsSet_[fault];
        if (caught) ++faultsCaught_[fault];
      }
      if (!killWhenHeld) {
        ++aimed_[aim];
        if (hit) ++aimHits_[aim];
      }

      // What the killed run left in its journal, read as the next start will read it.
      auto entries = journal_->ListJournal();
      ASSERT_TRUE(entries) << "list the journal after kill " << kills_ << ": " << entries.error().Message();
      if (!entries->empty()) ++killsWithJournal_;
      std::set<std::string> statesFound;
      std::string stateText;
      for (const auto& entry : *entries) {
        journalAtKills_[entry.state].insert(entry.job.id);
        statesFound.insert(entry.state);
        stateText += fmt::format(" {} {}", entry.job.id, entry.state);
      }
      for (const auto& state : statesFound) ++killsByState_[state];
      wholeBeforeLastKill_ = CountBins(true);
      events_ << fmt::format("kill {} ({}{}, {}{}): journal{}, {} pages printed, {} jobs queued so far\n", kills_,
                             killWhenHeld ? "while held" : AimName(aim),
                             aim == Aim::kPrinting && !killWhenHeld ? fmt::format(" at {:.2f} of the page", point) : "",
                             killWhenHeld          ? (caught ? "held" : "nothing held")
                             : aim == Aim::kRandom ? fmt::format("{} ms after {}", lived.count(), fromStart ? "the start" : "the first heartbeat")
                                                   : (hit ? "hit" : "missed"),
                             fault == Fault::kNone ? "" : fmt::format("; fault: {} {}", FaultName(fault), action),
                             stateText.empty() ? " empty" : stateText, CountBins(), jobs_.size())
              << std::flush;
      heartbeats = admin_->Heartbeats();
      ASSERT_TRUE(heartbeats) << admin_->lastError;
      running = false;
    }
    sweepTime_ = std::chrono::steady_clock::now() - start;
    // The last start runs without faults: every hold is lifted and the relay goes straight
    // to the printer.
    relay_->RouteNext(PrinterRelay::Route::kPrinter);
    if (!running) StartService();
  }

  // After the last start: every job final at the cloud, the journal empty and the printer
  // quiet. A job that the last killed run had claimed but not begun comes back once its
  // lease runs out, so the limit allows for a lease.
  bool Settle() {
    const auto limit = std::chrono::seconds(options.leaseSeconds) + 120s;
    size_t lastBins = SIZE_MAX;
    int quietChecks = 0;
    return Eventually([&] {
      // No job has the status "none": the answer is just the counts by status.
      const json::Value all = admin_->Get("/admin/jobs?status=none");
      if (all.is_null()) return false;
      for (const auto& [status, count] : all["counts"].items()) {
        if (status != "printed" && status != "failed" && status != "uncertain" && count.get<int64_t>() > 0) {
          quietChecks = 0;
          return false;
        }
      }
      if (JournalEntries() > 0) return false;
      const size_t bins = CountBins();
      quietChecks = bins == lastBins ? quietChecks + 1 : 0;
      lastBins = bins;
      return quietChecks >= 10;  // a second without a new page
    }, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }

  calverin::testing::TempDir scratch_;
  fs::path work_;
  fs::path programData_;
  fs::path journalDir_;
  fs::path caFile_;
  std::ofstream events_;
  std::unique_ptr<PageRenderer> render_;
  size_t pageBytes_ = 0;
  Child sim_;
  RelayedPrinters printers_;
  PrinterRelay* relay_ = nullptr;  // the printers' relay
  Child service_;
  std::optional<SimAdmin> admin_;
  int serviceStarts_ = 0;
  std::map<uint64_t, SweptJob> jobs_;
  // The service's journal, read with the service's own store while the service is down.
  std::optional<storage::Store> journal_;
  std::optional<JournalWatch> watch_;
  std::mutex tripMu_;
  std::condition_variable tripCv_;
  pid_t armedPid_ = 0;
  bool tripped_ = false;
  // The jobs found in the journal after a kill, by their state then.
  std::map<std::string, std::set<uint64_t>> journalAtKills_;
  std::map<std::string, int> killsByState_;
  std::map<Aim, int> aimed_, aimHits_;
  std::map<Fault, int> faultsSet_, faultsCaught_;
  size_t wholeBeforeLastKill_ = 0;
  std::mt19937_64 waves_{options.seed ^ 0x9e3779b97f4a7c15};
  int kills_ = 0;
  int killsWithJournal_ = 0;
  bool timeBoundReached_ = false;
  std::chrono::steady_clock::duration sweepTime_{};
};

// The agent's accepted reports of a job.
std::vector<json::Value> Accepted(const json::Value& record) {
  std::vector<json::Value> out;
  for (const auto& r : record["reports"]) {
    if (r["accepted"] == true) out.push_back(r);
  }
  return out;
}

// Whether the agent itself told the cloud that the job must not be printed again.
bool ReportedNoRetry(const json::Value& record) {
  for (const auto& r : Accepted(record)) {
    if (r["action"] == "fail" && r["retry"] == false) return true;
  }
  return false;
}

// Whether the agent reported a printer failure (no retry, not the uncertain outcome).
bool ReportedPrinterFailure(const json::Value& record) {
  for (const auto& r : Accepted(record)) {
    if (r["action"] == "fail" && r["retry"] == false &&
        r.value("message", "").find("uncertain") == std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST_F(KillSweep, KilledAtAimedMomentsNoJobIsPrintedTwiceOrLost) {
  std::cout << fmt::format("kill sweep seed {}; repeat with: {}", options.seed, RepeatCommand()) << std::endl;
  Sweep();
  ASSERT_FALSE(HasFatalFailure());
  if (timeBoundReached_) {
    std::cout << fmt::format("kill sweep: the time limit of {} s passed after {} of {} kills",
                             options.timeLimit.count(), kills_, options.kills)
              << std::endl;
  }
  const auto settleStart = std::chrono::steady_clock::now();
  const bool settled = Settle();
  const auto settleTime = std::chrono::steady_clock::now() - settleStart;

  // What the cloud knows of every job, and what the printers received.
  const json::Value all = admin_->Get("/admin/jobs");
  ASSERT_FALSE(all.is_null()) << admin_->lastError;
  ASSERT_EQ(all["items"].size(), jobs_.size()) << "the cloud does not hold the jobs the sweep queued";
  for (const auto& item : all["items"]) {
    const uint64_t id = item["job"]["id"].get<uint64_t>();
    ASSERT_TRUE(jobs_.contains(id)) << "the cloud holds a job the sweep never queued: " << item.dump();
    jobs_[id].record = item;
  }
  for (auto& [id, job] : jobs_) Expect(job, render(job.document));
  const JobIndex index(jobs_, [&](const SweptJob& job) { return render(job.document); });
  std::vector<std::string> pageProblems;
  const auto connections = relay_->Connections();
  AttributePages(printers_.dirs, connections, jobs_, index, pageProblems);
  // The jobs whose bytes reached the relay, whatever the printer behind it kept of them.
  std::set<uint64_t> reachedPrinter;
  std::map<PrinterRelay::Route, int> routed;
  for (const auto& c : connections) {
    ++routed[c.route];
    const auto owners = index.Owners(c.head, c.bytes == c.head.size());
    if (owners.size() == 1) reachedPrinter.insert(owners.front());
  }

  std::vector<std::string> twice, lost, unacknowledged, unsettledUncertain, unfounded, badFailures;
  int printed = 0, failed = 0, failedWithPart = 0, uncertain = 0, uncertainWhole = 0, uncertainPart = 0,
      handedBack = 0, leaseExpiries = 0, refusedReports = 0;
  for (const auto& [id, job] : jobs_) {
    const std::string status = job.status();
    if (job.pages.size() > 1) twice.push_back(job.describe());
    for (const auto& r : job.record["reports"]) {
      if (r["accepted"] != true) ++refusedReports;
      if (r["accepted"] == true && r.value("message", "") == kHandedBackMessage) ++handedBack;
    }
    leaseExpiries += job.record["lease_expiries"].get<int>();
    if (status == "printed") {
      ++printed;
      if (job.pages.size() != 1 || !job.pages.front().whole || job.pages.front().where != "normal") {
        unacknowledged.push_back(job.describe());
      }
    } else if (status == "uncertain") {
      ++uncertain;
      if (!job.pages.empty()) (job.pages.front().whole ? uncertainWhole : uncertainPart)++;
      // Uncertain by the agent's own report, not because the cloud gave up on its lease.
      if (!ReportedNoRetry(job.record)) unsettledUncertain.push_back(job.describe());
      // And only if it may really be on paper.
      if (!reachedPrinter.contains(id) && !journalAtKills_[std::string(model::kJournalPrinting)].contains(id)) {
        unfounded.push_back(job.describe());
      }
    } else if (status == "failed") {
      ++failed;
      // A failed job: the agent's own printer failure report, and on paper at most as the
      // part that a resetting printer took before it cut the connection.
      const bool partOnReset = job.pages.size() == 1 && !job.pages.front().whole && job.pages.front().where == "reset";
      if (partOnReset) ++failedWithPart;
      if (!ReportedPrinterFailure(job.record) || (!job.pages.empty() && !partOnReset)) {
        badFailures.push_back(job.describe());
      }
    } else {
      lost.push_back(job.describe());
    }
  }
  const size_t journalLeft = JournalEntries();
  // The journal's promise, job by job: a job a kill left "printing" may be on paper and is
  // never printed again (it ends uncertain, or failed when its printer failed it); one left
  // "printed_pending_ack" is on paper and ends printed.
  std::vector<std::string> repeated, unfinished;
  std::map<std::string, int> cuts;  // where the pages of jobs killed while printing were cut
  for (uint64_t id : journalAtKills_[std::string(model::kJournalPrinting)]) {
    const SweptJob& job = jobs_[id];
    if (job.status() != "uncertain" && !(job.status() == "failed" && ReportedPrinterFailure(job.record))) {
      repeated.push_back(job.describe());
    }
    const std::string cut = job.pages.empty()        ? "none"
                            : job.pages.front().whole ? "whole"
                                                      : fmt::format("{}/10", job.pages.front().size * 10 / job.expectedSize);
    ++cuts[cut];
  }
  for (uint64_t id : journalAtKills_[std::string(model::kJournalPrintedPendingAck)]) {
    if (jobs_[id].status() != "printed") unfinished.push_back(jobs_[id].describe());
  }

  auto list = [](const auto& counts, auto name) {
    std::string text;
    for (const auto& [key, n] : counts) text += fmt::format("{}{} {}", text.empty() ? "" : ", ", name(key), n);
    return text.empty() ? std::string("none") : text;
  };
  std::string aimText;
  for (const auto& [aim, n] : aimed_) {
    aimText += fmt::format("{}{} {}", aimText.empty() ? "" : ", ", AimName(aim), n);
    if (aim != Aim::kRandom) aimText += fmt::format(" (hit {})", aimHits_[aim]);
  }
  std::string faultText;
  for (const auto& [fault, n] : faultsSet_) {
    faultText += fmt::format("{}{} {}", faultText.empty() ? "" : ", ", FaultName(fault), n);
    if (fault >= Fault::kCloudLate) faultText += fmt::format(" (held a request {})", faultsCaught_[fault]);
    if (fault == Fault::kPrinterReset) faultText += fmt::format(" (jobs sent there {})", routed[PrinterRelay::Route::kReset]);
    if (fault == Fault::kPrinterStall) faultText += fmt::format(" (jobs sent there {})", routed[PrinterRelay::Route::kStall]);
  }
  // What each printer saved against what the relay sent it.
  std::string printerText;
  for (const auto& [mode, dir] : printers_.dirs) {
    size_t pages = 0, sent = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) pages += entry.path().extension() == ".bin";
    for (const auto& c : connections) sent += ModeOf(c.route) == mode;
    printerText += fmt::format("{}{} {} pages of {} connections", printerText.empty() ? "" : ", ", mode, pages, sent);
  }
  std::string atKills;
  for (const auto& [state, ids] : journalAtKills_) {
    atKills += fmt::format("{}{} {}", atKills.empty() ? "" : ", ", ids.size(), state);
  }
  std::cout << fmt::format(
                   "kill sweep: seed {}, {} kills in {:.0f} s, settled in {:.0f} s\n"
                   "  aims: {}\n"
                   "  kills that left the journal holding: {}; any entry {} of {} kills\n"
                   "  jobs found in the journal after kills: {}\n"
                   "  pages of the jobs killed while printing, cut at: {}\n"
                   "  faults: {}\n"
                   "  printers: {}\n"
                   "  jobs queued {}, printed {}, uncertain {} (page whole {}, part of a page {}, none {}), "
                   "failed {} (part of a page at the resetting printer {})\n"
                   "  whole pages before the last kill {}; handed back after a kill before printing {}, leases run out {}, "
                   "reports the cloud refused {}\n"
                   "  duplicates {}, lost {}, printed without a whole page {}, uncertain by lease only {}, "
                   "uncertain without reaching the printer {}, failed wrongly {}, unattributed pages {}, journal entries left {}",
                   options.seed, kills_, std::chrono::duration<double>(sweepTime_).count(),
                   std::chrono::duration<double>(settleTime).count(), aimText,
                   list(killsByState_, [](const std::string& s) { return s; }), killsWithJournal_, kills_,
                   atKills.empty() ? "none" : atKills, list(cuts, [](const std::string& s) { return s; }),
                   faultText.empty() ? "none" : faultText, printerText, jobs_.size(), printed, uncertain, uncertainWhole,
                   uncertainPart, uncertain - uncertainWhole - uncertainPart, failed, failedWithPart,
                   wholeBeforeLastKill_, handedBack, leaseExpiries, refusedReports, twice.size(), lost.size(),
                   unacknowledged.size(), unsettledUncertain.size(), unfounded.size(), badFailures.size(),
                   pageProblems.size(), journalLeft)
            << std::endl;

  auto lines = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += "\n  " + item;
    return text;
  };
  EXPECT_TRUE(settled) << "the jobs did not settle within the lease and two minutes after the last start";
  EXPECT_TRUE(twice.empty()) << "jobs that reached a printer more than once:" << lines(twice);
  EXPECT_TRUE(lost.empty()) << "jobs that never reached a final state at the cloud:" << lines(lost);
  EXPECT_TRUE(unacknowledged.empty()) << "jobs acknowledged as printed without exactly one whole page:"
                                      << lines(unacknowledged);
  EXPECT_TRUE(unsettledUncertain.empty()) << "jobs the agent never settled; the cloud made them uncertain when their lease ran out:"
                                          << lines(unsettledUncertain);
  EXPECT_TRUE(unfounded.empty()) << "jobs reported uncertain that never reached the printer stage:" << lines(unfounded);
  EXPECT_TRUE(badFailures.empty()) << "failed jobs without the agent's printer failure report, or on paper beyond what "
                                      "a resetting printer took:"
                                   << lines(badFailures);
  EXPECT_TRUE(repeated.empty()) << "jobs a kill left \"printing\" in the journal that did not end uncertain or failed by their printer:"
                                << lines(repeated);
  EXPECT_TRUE(unfinished.empty()) << "jobs a kill left \"printed_pending_ack\" in the journal that did not end printed:"
                                  << lines(unfinished);
  EXPECT_TRUE(pageProblems.empty()) << "pages that belong to no single job:" << lines(pageProblems);
  EXPECT_EQ(journalLeft, 0u) << "journal entries left after the settle time";

  // The sweep tested what it set out to test: kills landed in every state, often with a
  // job in flight, at different points of the page, and with jobs on paper already.
  for (std::string_view state : {model::kJournalClaimed, model::kJournalPrinting, model::kJournalPrintedPendingAck}) {
    EXPECT_GE(killsByState_[std::string(state)], options.minPerState)
        << "too few kills left the journal holding a job \"" << state << "\"";
  }
  EXPECT_GE(killsWithJournal_ * 3, kills_) << "fewer than a third of the kills found a job in flight";
  const int printingKills = static_cast<int>(journalAtKills_[std::string(model::kJournalPrinting)].size());
  EXPECT_GE(static_cast<int>(cuts.size()), std::min(3, printingKills))
      << "the pages of the jobs killed while printing were cut at too few points";
  EXPECT_GT(wholeBeforeLastKill_, 0u) << "no page was on paper before the last kill: the sweep tested nothing";
  if (options.faultEvery > 0 && kills_ / options.faultEvery >= 5) {
    for (Fault f : {Fault::kPrinterReset, Fault::kPrinterStall, Fault::kCloudLate, Fault::kCloudDropped,
                    Fault::kCloudAnswerLost}) {
      EXPECT_GT(faultsSet_[f], 0) << "the fault \"" << FaultName(f) << "\" never came";
    }
  }
}

// A whole number from the command line or the environment.
template <typename T>
bool ParseNumber(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads the sweep's settings: the environment first, then the command line (gtest's own
// flags are gone by then). Returns the problem with them, or nothing.
std::optional<std::string> ReadOptions(int argc, char** argv) {
  const std::map<std::string, const char*> flags{
      {"--kills", "CALVERIN_KILL_SWEEP_KILLS"},         {"--seed", "CALVERIN_KILL_SWEEP_SEED"},
      {"--time-limit", "CALVERIN_KILL_SWEEP_TIME_LIMIT"}, {"--lease", "CALVERIN_KILL_SWEEP_LEASE"},
      {"--max-life", "CALVERIN_KILL_SWEEP_MAX_LIFE"},   {"--backlog", "CALVERIN_KILL_SWEEP_BACKLOG"},
      {"--min-per-state", "CALVERIN_KILL_SWEEP_MIN_PER_STATE"},
      {"--fault-every", "CALVERIN_KILL_SWEEP_FAULT_EVERY"}, {"--keep", "CALVERIN_KILL_SWEEP_KEEP"}};
  std::map<std::string, std::string> given;
  for (const auto& [flag, variable] : flags) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') given[flag] = value;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (!flags.contains(flag)) return fmt::format("unknown option {}", flag);
    if (i + 1 >= argc) return fmt::format("option {} needs a value", flag);
    given[flag] = argv[++i];
  }
  int64_t number = 0;
  for (const auto& [flag, value] : given) {
    if (flag == "--keep") {
      options.keep = value;
      continue;
    }
    if (flag == "--seed") {
      if (!ParseNumber(value, options.seed)) return fmt::format("invalid seed {}", value);
      options.seedGiven = true;
      continue;
    }
    const bool zeroAllowed = flag == "--max-life" || flag == "--min-per-state" || flag == "--fault-every";
    if (!ParseNumber(value, number) || number < (zeroAllowed ? 0 : 1)) {
      return fmt::format("invalid value {} for {}", value, flag);
    }
    if (flag == "--kills") options.kills = static_cast<int>(number);
    if (flag == "--time-limit") options.timeLimit = std::chrono::seconds(number);
    if (flag == "--lease") options.leaseSeconds = static_cast<int>(number);
    if (flag == "--max-life") options.maxLife = std::chrono::milliseconds(number);
    if (flag == "--backlog") options.backlog = static_cast<int>(number);
    if (flag == "--min-per-state") options.minPerState = static_cast<int>(number);
    if (flag == "--fault-every") options.faultEvery = static_cast<int>(number);
  }
  if (!options.seedGiven) options.seed = std::random_device{}() | (uint64_t{std::random_device{}()} << 32);
  return std::nullopt;
}

}  // namespace
}  // namespace calverin::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto problem = calverin::e2e::ReadOptions(argc, argv)) {
    std::cerr << "test_kill_sweep: " << *problem
              << "\nusage: test_kill_sweep [--kills N] [--seed S] [--time-limit SECONDS] [--lease SECONDS]\n"
                 "                       [--max-life MILLISECONDS] [--backlog N] [--min-per-state N]\n"
                 "                       [--fault-every N] [--keep DIR]\n";
    return 2;
  }
  // Private namespaces while the process still has one thread (road_support.h).
  calverin::e2e::isolationProblem = calverin::e2e::IsolateProcess(CALVERIN_E2E_CA_DIR);
  // Send buffers a fraction of a page: a service that the relay stops inside a page has not
  // handed the rest of it to the kernel yet, so the kill cuts the page near that point.
  if (!calverin::e2e::isolationProblem) calverin::e2e::isolationProblem = calverin::e2e::SetTcpSendBuffers("4096 8192 8192");
  return RUN_ALL_TESTS();
}
