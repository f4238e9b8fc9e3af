// The randomized kill sweep: the real service is killed with SIGKILL at random moments while
// jobs flow from the cloud simulator to the virtual printer, started again on the same data
// folder, and killed again, many times over. After the last start it is left to settle, and
// then the cloud's record of every job is held against what the printer received:
//
//   - no job reached the printer twice (every job's document carries a serial number, so
//     each page the printer saved, whole or cut short by a kill, belongs to exactly one job);
//   - no job was lost: every job ends printed, failed or uncertain at the cloud, uncertain
//     only by the agent's own report (not because its lease ran out), and the journal is
//     empty;
//   - every job acknowledged as printed is on paper once and whole, and every page on paper
//     belongs to a job acknowledged as printed or reported uncertain.
//
//   test_kill_sweep [--kills N] [--seed S] [--time-limit SECONDS] [--lease SECONDS]
//                   [--max-life MILLISECONDS] [--backlog N] [--keep DIR]
//
// The same settings can come from CALVERIN_KILL_SWEEP_KILLS, _SEED, _TIME_LIMIT, _LEASE,
// _MAX_LIFE, _BACKLOG and _KEEP; the command line wins. The seed fixes the kill moments and
// the sizes of the waves of jobs; it is printed first, so a failing run can be repeated (the
// real programs' own timing still varies from run to run). --time-limit bounds the kill phase:
// the sweep stops killing when it has passed, and says so. --keep leaves the programs'
// logs, the data folder and the printed pages in DIR.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/context.h"
#include "render/encoder.h"
#include "storage/store.h"
#include "road_support.h"
#include "support/temp_dir.h"

namespace calverin::e2e {
namespace {

constexpr uint64_t kPrinterID = 7;
constexpr std::string_view kHandedBackMessage = "Print Agent restarted before physical printing";

struct SweepOptions {
  int kills = 300;
  uint64_t seed = 0;
  bool seedGiven = false;
  std::chrono::seconds timeLimit{1800};
  int leaseSeconds = 30;
  std::chrono::milliseconds maxLife{6000};
  int backlog = 8;
  fs::path keep;
};

SweepOptions options;
std::optional<std::string> isolationProblem;

// The command that repeats this run's kill moments and waves.
std::string RepeatCommand() {
  return fmt::format("test_kill_sweep --kills {} --seed {} --time-limit {} --lease {} --max-life {} --backlog {}",
                     options.kills, options.seed, options.timeLimit.count(), options.leaseSeconds,
                     options.maxLife.count(), options.backlog);
}

// The job's document: its serial number at the top, where the first rows of the page
// already tell jobs apart, and enough lines that the page (about 70 KiB of raster) is
// larger than the socket buffers between the service and the printer, so a kill while
// writing leaves part of a page on paper.
std::string Document(int serial) {
  json::Value blocks = json::Value::array();
  blocks.push_back({{"type", "text"}, {"text", fmt::format("Sweep {:06}", serial)}, {"size", "large"}, {"bold", true}});
  for (int i = 1; i <= 20; ++i) {
    blocks.push_back({{"type", "key_value"}, {"left", fmt::format("Course {} of ticket {}", i, serial)}, {"right", fmt::format("{}.50", i)}});
  }
  json::Value doc = {{"schema_version", 1}, {"kind", "receipt"}, {"paper_width_mm", 80}, {"locale", "en"},
                     {"blocks", blocks}};
  return json::Encode(json::Value{{"document", doc}});
}

// One page the virtual printer saved: the bytes it received on one connection.
struct Page {
  std::string name;  // job-NNNN
  size_t size = 0;
  bool whole = false;
};

struct SweptJob {
  uint64_t id = 0;
  int serial = 0;
  std::string document;
  // The printer bytes of the document: their beginning, their size and a hash of them all
  // (the whole bytes of thousands of jobs would take too much memory).
  std::string expectedStart;
  size_t expectedSize = 0;
  size_t expectedHash = 0;
  json::Value record;    // the cloud's view at the end: status, counts, reports
  std::vector<Page> pages;

  std::string status() const { return record["job"]["status"].get<std::string>(); }
  std::string describe() const {
    std::string pageText;
    for (const auto& p : pages) {
      pageText += fmt::format(" {}({} of {} bytes)", p.name, p.size, expectedSize);
    }
    return fmt::format("job {} (serial {}): {}; pages:{}; cloud record: {}", id, serial, status(),
                       pages.empty() ? " none" : pageText, record.dump());
  }
};

class KillSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (isolationProblem) GTEST_SKIP() << *isolationProblem;
    work_ = options.keep.empty() ? scratch_.path() : options.keep;
    std::error_code ec;
    fs::create_directories(work_, ec);
    ASSERT_FALSE(ec) << "create " << work_ << ": " << ec.message();
    printerDir_ = work_ / "printer";
    programData_ = work_ / "programdata";
    journalDir_ = programData_ / "Calverin" / "PrintAgent" / "journal";
    journal_.emplace(storage::PathsUnder(programData_), storage::NewMachineProtector());
    caFile_ = fs::path(CALVERIN_E2E_CA_DIR) / "ca.pem";
    fs::remove(caFile_);
    events_.open(work_ / "sweep.log", std::ios::app);

    sim_ = Child({CALVERIN_E2E_SIM, "--listen", fmt::format("127.0.0.1:{}", CALVERIN_E2E_SIM_PORT), "--ca-out",
                  caFile_.string()},
                 work_ / "sim.log");
    ASSERT_TRUE(Eventually([&] { return fs::exists(caFile_); }, 30s)) << ReadFile(sim_.log());
    admin_.emplace("127.0.0.1", CALVERIN_E2E_SIM_PORT, caFile_);

    printer_ = Child({CALVERIN_E2E_PRINTER, "--listen", "127.0.0.1:0", "--out", printerDir_.string()},
                     work_ / "printer.log");
    std::optional<int> port;
    ASSERT_TRUE(Eventually([&] { return (port = ListeningPort(printer_.log())).has_value(); }, 30s))
        << ReadFile(printer_.log());
    ASSERT_FALSE(admin_->Post("/admin/printers", json::Encode({{"id", kPrinterID},
                                                               {"name", "Kitchen pass"},
                                                               {"connection_type", "tcp"},
                                                               {"paper_width_mm", 80},
                                                               {"host", "127.0.0.1"},
                                                               {"port", *port}}))
                     .is_null())
        << admin_->lastError;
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
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "kill sweep failed; repeat with: " << RepeatCommand() << "\n";
      events_.flush();
      for (const fs::path& log : {work_ / "sweep.log", sim_.log(), printer_.log()}) PrintTail(log, 6000);
      for (const auto& entry : fs::recursive_directory_iterator(programData_, fs::directory_options::skip_permission_denied)) {
        if (entry.path().extension() == ".log") PrintTail(entry.path(), 20000);
      }
    }
    service_.Stop(30s);
    printer_.Stop(10s);
    sim_.Stop(15s);
  }

  static void PrintTail(const fs::path& log, size_t bytes) {
    const std::string text = ReadFile(log);
    std::cerr << "---- " << log.filename().string() << " (last " << bytes << " bytes)\n"
              << text.substr(text.size() > bytes ? text.size() - bytes : 0) << "\n";
  }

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
      std::string document = Document(serial);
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

  size_t JournalEntries() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(journalDir_, ec)) {
      if (entry.path().extension() == ".bin") ++n;
    }
    return n;
  }

  // The number of heartbeats the cloud has had from the agent.
  std::optional<int64_t> Heartbeats() {
    const json::Value agents = admin_->Get("/admin/agents");
    if (agents.is_null() || agents["items"].empty()) return std::nullopt;
    return agents["items"][0]["heartbeats"].get<int64_t>();
  }

  // Kills the service at random moments, starting it again after each kill. A quarter of
  // the kills are timed from the start of the process, so they fall into start-up and
  // recovery as often as not; the rest from the run's first heartbeat, when its loop is
  // running and jobs flow.
  void Sweep() {
    // The kill moments have a generator of their own, so the seed fixes them however many
    // waves the programs' timing lets through.
    std::mt19937_64 random(options.seed);
    std::uniform_int_distribution<int64_t> life(0, options.maxLife.count());
    std::uniform_int_distribution<int> quarter(0, 3);
    const auto start = std::chrono::steady_clock::now();
    std::optional<int64_t> heartbeats = Heartbeats();
    ASSERT_TRUE(heartbeats) << admin_->lastError;
    auto startedAt = std::chrono::steady_clock::now();
    bool running = true;  // the first run is paired and under way already
    for (kills_ = 0; kills_ < options.kills && !HasFatalFailure();) {
      if (std::chrono::steady_clock::now() - start >= options.timeLimit) {
        timeBoundReached_ = true;
        break;
      }
      const bool fromStart = quarter(random) == 0;
      const auto lived = std::chrono::milliseconds(life(random));
      auto anchor = startedAt;
      // A service that ends by itself crashed: nothing in this sweep stops it.
      std::optional<int> ended;
      if (!fromStart && !running) {
        const int64_t before = *heartbeats;
        const bool reached = Eventually([&] {
          TopUp();
          heartbeats = Heartbeats();
          return (heartbeats && *heartbeats > before) || (ended = service_.Wait(0ms)).has_value();
        }, 90s);
        ASSERT_TRUE(reached && heartbeats) << fmt::format("start {} of the service never reached the cloud", serviceStarts_)
                                           << "\n" << ReadFile(service_.log());
        anchor = std::chrono::steady_clock::now();
      }
      const auto killAt = anchor + lived;
      while (!ended) {
        TopUp();
        const auto now = std::chrono::steady_clock::now();
        if (now >= killAt) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(killAt - now, 300ms));
      }
      if (ended || (ended = service_.Wait(0ms))) {
        FAIL() << fmt::format("the service ended by itself with status {} before kill {}", *ended, kills_ + 1)
               << "\n" << ReadFile(service_.log());
      }
      service_.Kill();
      ++kills_;
      // What the killed run left in its journal, read as the next start will read it.
      auto entries = journal_->ListJournal();
      ASSERT_TRUE(entries) << "list the journal after kill " << kills_ << ": " << entries.error().Message();
      if (!entries->empty()) ++killsWithJournal_;
      std::string stateText;
      for (const auto& entry : *entries) {
        journalAtKills_[entry.state].insert(entry.job.id);
        stateText += fmt::format(" {} {}", entry.job.id, entry.state);
      }
      events_ << fmt::format("kill {} {} ms after {}: journal{}, {} pages printed, {} jobs queued so far\n",
                             kills_, lived.count(), fromStart ? "the start" : "the first heartbeat",
                             stateText.empty() ? " empty" : stateText, CountBins(), jobs_.size())
              << std::flush;
      heartbeats = Heartbeats();
      ASSERT_TRUE(heartbeats) << admin_->lastError;
      StartService();
      startedAt = std::chrono::steady_clock::now();
      running = false;
    }
    sweepTime_ = std::chrono::steady_clock::now() - start;
  }

  size_t CountBins() const {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(printerDir_, ec)) {
      if (entry.path().extension() == ".bin") ++n;
    }
    return n;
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
  fs::path printerDir_;
  fs::path programData_;
  fs::path journalDir_;
  fs::path caFile_;
  std::ofstream events_;
  Child sim_;
  Child printer_;
  Child service_;
  std::optional<SimAdmin> admin_;
  int serviceStarts_ = 0;
  std::map<uint64_t, SweptJob> jobs_;
  // The service's journal, read with the service's own store while the service is down.
  std::optional<storage::Store> journal_;
  // The jobs found in the journal after a kill, by their state then.
  std::map<std::string, std::set<uint64_t>> journalAtKills_;
  std::mt19937_64 waves_{options.seed ^ 0x9e3779b97f4a7c15};
  int kills_ = 0;
  int killsWithJournal_ = 0;
  bool timeBoundReached_ = false;
  std::chrono::steady_clock::duration sweepTime_{};
};

// The length of the beginning of each job's printer bytes kept: pages are told apart by
// their first rows already, and the index over it keeps attribution linear in the pages.
constexpr size_t kExpectedStart = 4096;

// Which job each saved page belongs to: the job whose printer bytes are the page's, or begin
// with them (a page cut short by a kill). `render` gives a job's printer bytes again, for
// pages cut short.
void AttributePages(const fs::path& printerDir, std::map<uint64_t, SweptJob>& jobs,
                    const std::function<std::string(const SweptJob&)>& render, std::vector<std::string>& problems) {
  std::unordered_map<std::string, std::vector<uint64_t>> byStart;
  for (const auto& [id, job] : jobs) byStart[job.expectedStart].push_back(id);
  std::vector<fs::path> bins;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(printerDir, ec)) {
    if (entry.path().extension() == ".bin") bins.push_back(entry.path());
  }
  std::sort(bins.begin(), bins.end());
  for (const auto& bin : bins) {
    const std::string bytes = ReadFile(bin);
    const size_t hash = std::hash<std::string>{}(bytes);
    std::vector<uint64_t> owners;
    auto fits = [&](uint64_t id) {
      const SweptJob& job = jobs[id];
      if (bytes.size() <= kExpectedStart) return job.expectedStart.starts_with(bytes);
      if (bytes.size() == job.expectedSize) return hash == job.expectedHash;
      return bytes.size() < job.expectedSize && render(job).starts_with(bytes);
    };
    if (bytes.size() >= kExpectedStart) {
      if (auto it = byStart.find(bytes.substr(0, kExpectedStart)); it != byStart.end()) {
        std::copy_if(it->second.begin(), it->second.end(), std::back_inserter(owners), fits);
      }
    } else {
      for (const auto& [id, job] : jobs) {
        if (fits(id)) owners.push_back(id);
      }
    }
    const std::string name = bin.stem().string();
    if (owners.size() != 1) {
      problems.push_back(owners.empty()
                             ? fmt::format("page {} ({} bytes) is no queued job's document", name, bytes.size())
                             : fmt::format("page {} ({} bytes) is the start of {} jobs' documents", name,
                                           bytes.size(), owners.size()));
      continue;
    }
    SweptJob& job = jobs[owners.front()];
    job.pages.push_back(Page{.name = name, .size = bytes.size(), .whole = bytes.size() == job.expectedSize});
  }
}

// Whether the agent itself told the cloud that the job must not be printed again.
bool ReportedNoRetry(const json::Value& record) {
  for (const auto& r : record["reports"]) {
    if (r["action"] == "fail" && r["accepted"] == true && r["retry"] == false) return true;
  }
  return false;
}

TEST_F(KillSweep, KilledAtRandomNoJobIsPrintedTwiceOrLost) {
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

  // What the cloud knows of every job, and what the printer received.
  const json::Value all = admin_->Get("/admin/jobs");
  ASSERT_FALSE(all.is_null()) << admin_->lastError;
  ASSERT_EQ(all["items"].size(), jobs_.size()) << "the cloud does not hold the jobs the sweep queued";
  for (const auto& item : all["items"]) {
    const uint64_t id = item["job"]["id"].get<uint64_t>();
    ASSERT_TRUE(jobs_.contains(id)) << "the cloud holds a job the sweep never queued: " << item.dump();
    jobs_[id].record = item;
  }
  render::EncoderOptions encoderOptions;
  encoderOptions.warmup = render::WarmupMode::kNone;
  // The service's own data folder: the same installed-font index it renders with.
  auto encoder = render::NewEncoder(programData_ / "Calverin" / "PrintAgent", std::move(encoderOptions));
  ASSERT_TRUE(encoder) << encoder.error().Message();
  auto render = [&](const SweptJob& job) {
    auto bytes = (*encoder)->Encode(Context::Background(), job.document, 80);
    EXPECT_TRUE(bytes) << bytes.error().Message();
    return bytes ? std::move(bytes->bytes) : std::string();
  };
  for (auto& [id, job] : jobs_) {
    const std::string bytes = render(job);
    ASSERT_GT(bytes.size(), kExpectedStart) << "the document of job " << id << " is too short to tell apart";
    job.expectedStart = bytes.substr(0, kExpectedStart);
    job.expectedSize = bytes.size();
    job.expectedHash = std::hash<std::string>{}(bytes);
  }
  std::vector<std::string> pageProblems;
  AttributePages(printerDir_, jobs_, render, pageProblems);

  std::vector<std::string> twice, lost, unacknowledged, unsettledUncertain;
  int printed = 0, failed = 0, uncertain = 0, uncertainWhole = 0, uncertainPart = 0, handedBack = 0,
      leaseExpiries = 0, refusedReports = 0;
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
      if (job.pages.size() != 1 || !job.pages.front().whole) unacknowledged.push_back(job.describe());
    } else if (status == "uncertain") {
      ++uncertain;
      if (!job.pages.empty()) (job.pages.front().whole ? uncertainWhole : uncertainPart)++;
      // Uncertain by the agent's own report, not because the cloud gave up on its lease.
      if (!ReportedNoRetry(job.record)) unsettledUncertain.push_back(job.describe());
    } else if (status == "failed") {
      ++failed;
    } else {
      lost.push_back(job.describe());
    }
    // A page of a job that ended neither printed nor uncertain nor failed is on paper
    // unreported; lost covers it.
  }
  const size_t journalLeft = JournalEntries();
  std::string atKills;
  for (const auto& [state, ids] : journalAtKills_) {
    atKills += fmt::format("{}{} {}", atKills.empty() ? "" : ", ", ids.size(), state);
  }
  // The journal's promise, job by job: a job a kill left "printing" may be on paper and is
  // never printed again; one left "printed_pending_ack" is on paper and ends printed.
  std::vector<std::string> repeated, unfinished;
  for (uint64_t id : journalAtKills_[std::string(model::kJournalPrinting)]) {
    if (jobs_[id].status() != "uncertain") repeated.push_back(jobs_[id].describe());
  }
  for (uint64_t id : journalAtKills_[std::string(model::kJournalPrintedPendingAck)]) {
    if (jobs_[id].status() != "printed") unfinished.push_back(jobs_[id].describe());
  }

  std::cout << fmt::format(
                   "kill sweep: seed {}, {} kills in {:.0f} s, settled in {:.0f} s\n"
                   "  kills that left journal entries {} (jobs found: {})\n"
                   "  jobs queued {}, printed {}, uncertain {} (page whole {}, part of a page {}, none {}), failed {}\n"
                   "  handed back after a kill before printing {}, leases run out {}, reports the cloud refused {}\n"
                   "  duplicates {}, lost {}, printed without a whole page {}, uncertain by lease only {}, "
                   "unattributed pages {}, journal entries left {}",
                   options.seed, kills_, std::chrono::duration<double>(sweepTime_).count(),
                   std::chrono::duration<double>(settleTime).count(), killsWithJournal_, atKills.empty() ? "none" : atKills, jobs_.size(), printed, uncertain,
                   uncertainWhole, uncertainPart, uncertain - uncertainWhole - uncertainPart, failed, handedBack,
                   leaseExpiries, refusedReports, twice.size(), lost.size(), unacknowledged.size(),
                   unsettledUncertain.size(), pageProblems.size(), journalLeft)
            << std::endl;

  auto lines = [](const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += "\n  " + item;
    return text;
  };
  EXPECT_TRUE(settled) << "the jobs did not settle within the lease and two minutes after the last start";
  EXPECT_TRUE(twice.empty()) << "jobs that reached the printer more than once:" << lines(twice);
  EXPECT_TRUE(lost.empty()) << "jobs that never reached a final state at the cloud:" << lines(lost);
  EXPECT_TRUE(unacknowledged.empty()) << "jobs acknowledged as printed without exactly one whole page:"
                                      << lines(unacknowledged);
  EXPECT_TRUE(unsettledUncertain.empty()) << "jobs the agent never settled; the cloud made them uncertain when their lease ran out:"
                                          << lines(unsettledUncertain);
  EXPECT_TRUE(repeated.empty()) << "jobs a kill left \"printing\" in the journal that did not end uncertain:"
                                << lines(repeated);
  EXPECT_TRUE(unfinished.empty()) << "jobs a kill left \"printed_pending_ack\" in the journal that did not end printed:"
                                  << lines(unfinished);
  EXPECT_TRUE(pageProblems.empty()) << "pages that belong to no single job:" << lines(pageProblems);
  EXPECT_EQ(journalLeft, 0u) << "journal entries left after the settle time";
  EXPECT_GT(printed, 0) << "nothing was printed: the sweep tested nothing";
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
  std::map<std::string, std::string> given;
  for (const auto& [flag, variable] : std::initializer_list<std::pair<std::string, const char*>>{
           {"--kills", "CALVERIN_KILL_SWEEP_KILLS"},
           {"--seed", "CALVERIN_KILL_SWEEP_SEED"},
           {"--time-limit", "CALVERIN_KILL_SWEEP_TIME_LIMIT"},
           {"--lease", "CALVERIN_KILL_SWEEP_LEASE"},
           {"--max-life", "CALVERIN_KILL_SWEEP_MAX_LIFE"},
           {"--backlog", "CALVERIN_KILL_SWEEP_BACKLOG"},
           {"--keep", "CALVERIN_KILL_SWEEP_KEEP"}}) {
    if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') given[flag] = value;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag != "--kills" && flag != "--seed" && flag != "--time-limit" && flag != "--lease" &&
        flag != "--max-life" && flag != "--backlog" && flag != "--keep") {
      return fmt::format("unknown option {}", flag);
    }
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
    if (!ParseNumber(value, number) || number < (flag == "--max-life" ? 0 : 1)) {
      return fmt::format("invalid value {} for {}", value, flag);
    }
    if (flag == "--kills") options.kills = static_cast<int>(number);
    if (flag == "--time-limit") options.timeLimit = std::chrono::seconds(number);
    if (flag == "--lease") options.leaseSeconds = static_cast<int>(number);
    if (flag == "--max-life") options.maxLife = std::chrono::milliseconds(number);
    if (flag == "--backlog") options.backlog = static_cast<int>(number);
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
                 "                       [--max-life MILLISECONDS] [--backlog N] [--keep DIR]\n";
    return 2;
  }
  // Private namespaces while the process still has one thread (road_support.h).
  calverin::e2e::isolationProblem = calverin::e2e::IsolateProcess(CALVERIN_E2E_CA_DIR);
  return RUN_ALL_TESTS();
}
