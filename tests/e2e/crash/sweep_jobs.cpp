/*
 * Supports the crash tests from queued document to attributed page. SweepDocument makes a job's
 * JSON, PageRenderer turns it into printer bytes, and Expect keeps a beginning, size and hash of
 * those bytes on the job. StartRelayedPrinters brings up the printers and then the relay the cloud
 * prints through. After the run, JobIndex matches bytes to jobs and AttributePages uses it to hand
 * each saved page to one job or report a problem. Expect therefore has to run on the jobs before
 * the index is built.
 */
#include "sweep_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/temp_dir.h"

namespace calverin::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string SweepDocument(int serial) {
  json::Value blocks = json::Value::array();
  // Padded to six digits, so serial 42 prints as "Sweep 000042".
  blocks.push_back({{"type", "text"}, {"text", fmt::format("Sweep {:06}", serial)}, {"size", "large"}, {"bold", true}});
  for (int i = 1; i <= 20; ++i) {
    blocks.push_back({{"type", "key_value"}, {"left", fmt::format("Course {} of ticket {}", i, serial)}, {"right", fmt::format("{}.50", i)}});
  }
  json::Value doc = {{"schema_version", 1}, {"kind", "receipt"}, {"paper_width_mm", 80}, {"locale", "en"},
                     {"blocks", blocks}};
  return json::Encode(json::Value{{"document", doc}});
}

std::unique_ptr<PageRenderer> PageRenderer::Start(const fs::path& dir, std::string& error) {
  render::EncoderOptions options;
  options.warmup = render::WarmupMode::kNone;
  auto encoder = render::NewEncoder(dir, std::move(options));
  if (!encoder) {
    error = encoder.error().Message();
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<PageRenderer>(new PageRenderer(std::move(*encoder)));
}

std::string PageRenderer::operator()(const std::string& document) const {
  // The width matches paper_width_mm in SweepDocument and the width registered with the cloud.
  auto bytes = encoder_->Encode(Context::Background(), document, 80);
  EXPECT_TRUE(bytes) << bytes.error().Message();
  return bytes ? std::move(bytes->bytes) : std::string();
}

// The map entries stay after the stop, so `dirs` still leads to the saved pages.
void RelayedPrinters::Stop() {
  relay.reset();
  for (auto& [mode, program] : programs) program.Stop(10s);
}

// On a failure, whatever was started so far stays in `printers`; nothing is undone here.
std::optional<std::string> StartRelayedPrinters(const fs::path& work, const std::vector<std::string>& modes,
                                                SimAdmin& admin, uint64_t printerID, RelayedPrinters& printers) {
  std::map<std::string, int> ports;
  for (const std::string& mode : modes) {
    const std::string name = mode == "normal" ? "printer" : "printer-" + mode;
    const fs::path dir = printers.dirs[mode] = work / name;
    std::vector<std::string> argv{CALVERIN_E2E_PRINTER, "--listen", "127.0.0.1:0", "--out", dir.string(), "--mode", mode};
    // A small window, as a real printer has: a stalled one is noticed after a few KiB.
    if (mode != "normal") argv.insert(argv.end(), {"--receive-buffer", "4096"});
    Child& program = printers.programs[mode] = Child(argv, work / (name + ".log"));
    std::optional<int> port;
    // Port 0 lets the system choose a free port, so the real one has to be read from the printer's
    // log.
    if (!Eventually([&] { return (port = ListeningPort(program.log())).has_value(); }, 30s)) {
      return fmt::format("the {} printer did not start: {}", mode, ReadFile(program.log()));
    }
    ports[mode] = *port;
  }
  std::string problem;
  // A mode missing from `modes` has no entry in `ports`, and operator[] then passes port 0 for it.
  printers.relay = PrinterRelay::Start({.printer = ports["normal"], .reset = ports["reset"], .stall = ports["stall"]}, problem);
  if (!printers.relay) return problem;
  // The cloud gets the relay's port, not a printer's, so the relay has to be up first.
  if (admin.Post("/admin/printers", json::Encode({{"id", printerID},
                                                   {"name", "Kitchen pass"},
                                                   {"connection_type", "tcp"},
                                                   {"paper_width_mm", 80},
                                                   {"host", "127.0.0.1"},
                                                   {"port", printers.relay->port()}}))
          .is_null()) {
    return admin.lastError;
  }
  return std::nullopt;
}

// status() reads the cloud record, so `record` must be filled in before this is called.
std::string SweptJob::describe() const {
  std::string pageText;
  for (const auto& p : pages) pageText += fmt::format(" {}/{}({} of {} bytes)", p.where, p.name, p.size, expectedSize);
  return fmt::format("job {} (serial {}): {}; pages:{}; cloud record: {}", id, serial, status(),
                     pages.empty() ? " none" : pageText, record.dump());
}

void Expect(SweptJob& job, const std::string& bytes) {
  job.expectedStart = bytes.substr(0, kExpectedStart);
  job.expectedSize = bytes.size();
  job.expectedHash = std::hash<std::string>{}(bytes);
}

// Keeps a reference to `jobs`, which must outlive the index. The beginnings are read once, here: a
// job added or given new bytes later is not found by them.
JobIndex::JobIndex(std::map<uint64_t, SweptJob>& jobs, std::function<std::string(const SweptJob&)> render)
    : jobs_(jobs), render_(std::move(render)) {
  for (const auto& [id, job] : jobs_) byStart_[job.expectedStart].push_back(id);
}

std::vector<uint64_t> JobIndex::Owners(const std::string& bytes, bool whole) const {
  auto fits = [&](const SweptJob& job) {
    // A prefix test: a few bytes common to all beginnings fit every job, and so do empty bytes.
    if (bytes.size() <= kExpectedStart) return job.expectedStart.starts_with(bytes);
    // `bytes` is only the head of a longer stream, so its size says nothing and just the first
    // kExpectedStart bytes are compared.
    if (!whole) return job.expectedStart == bytes.substr(0, kExpectedStart);
    if (bytes.size() == job.expectedSize) return std::hash<std::string>{}(bytes) == job.expectedHash;
    // Rendering again is the costly case, left for cut pages: 30000 bytes of an expected 70000 get
    // here, while 70001 bytes fail the size test first.
    return bytes.size() < job.expectedSize && render_(job).starts_with(bytes);
  };
  std::vector<uint64_t> owners;
  // The map's keys are full beginnings, so a shorter piece cannot be looked up and is tried
  // against each job instead.
  if (bytes.size() >= kExpectedStart) {
    if (auto it = byStart_.find(bytes.substr(0, kExpectedStart)); it != byStart_.end()) {
      for (uint64_t id : it->second) {
        if (fits(jobs_.at(id))) owners.push_back(id);
      }
    }
  } else {
    for (const auto& [id, job] : jobs_) {
      if (fits(job)) owners.push_back(id);
    }
  }
  return owners;
}

// The names must equal the keys of `printerDirs`, since AttributePages compares them to pick a
// printer's connections.
std::string_view ModeOf(PrinterRelay::Route route) {
  switch (route) {
    case PrinterRelay::Route::kReset: return "reset";
    case PrinterRelay::Route::kStall: return "stall";
    default: return "normal";
  }
}

void AttributePages(const std::map<std::string, fs::path>& printerDirs,
                    const std::vector<PrinterRelay::Connection>& connections, std::map<uint64_t, SweptJob>& jobs,
                    const JobIndex& index, std::vector<std::string>& problems) {
  for (const auto& [where, dir] : printerDirs) {
    std::vector<fs::path> bins;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".bin") bins.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting by name puts job-0002 before job-0010, the order
    // that pairing pages with connections by position relies on.
    std::sort(bins.begin(), bins.end());
    // The jobs of the connections this printer took, in order.
    std::vector<std::vector<uint64_t>> carried;
    for (const auto& c : connections) {
      // When the relay counted more bytes than it kept in `head`, the head is matched as a
      // beginning only.
      if (ModeOf(c.route) == where) carried.push_back(index.Owners(c.head, c.bytes == c.head.size()));
    }
    struct Found {
      std::string name;
      size_t size = 0;
      std::vector<uint64_t> owners;
    };
    std::vector<Found> pages;
    for (const auto& bin : bins) {
      const std::string bytes = testing::ReadFile(bin);
      pages.push_back(Found{.name = bin.stem().string(), .size = bytes.size(), .owners = index.Owners(bytes, true)});
    }
    // With unequal counts the nth page need not be the nth connection's, so the pairing is dropped
    // for this printer.
    bool disagree = pages.size() != carried.size();
    for (size_t i = 0; i < pages.size() && !disagree; ++i) {
      // Only pages that name exactly one job are checked; a single mismatch discredits the pairing
      // for all pages of this printer.
      disagree = pages[i].owners.size() == 1 && carried[i] != pages[i].owners;
    }
    for (size_t i = 0; i < pages.size(); ++i) {
      Found& page = pages[i];
      // If page 2 was cut so early that it fits 500 jobs, but connection 2 carried job 12 alone,
      // the page goes to job 12. Testing `disagree` first also keeps carried[i] in range, because
      // it is false only when both lists have the same length.
      if (page.owners.size() > 1 && !disagree && carried[i].size() == 1) page.owners = carried[i];
      if (page.owners.size() != 1) {
        problems.push_back(page.owners.empty()
                               ? fmt::format("page {}/{} ({} bytes) is no queued job's document", where, page.name, page.size)
                               : fmt::format("page {}/{} ({} bytes) is the start of {} jobs' documents{}", where, page.name,
                                             page.size, page.owners.size(),
                                             disagree ? fmt::format(", and the printer's {} pages do not match the {} "
                                                                    "connections the relay sent it",
                                                                    pages.size(), carried.size())
                                                      : ""));
        continue;
      }
      // at() throws on an unknown id, so `index` must have been built over this same map.
      SweptJob& job = jobs.at(page.owners.front());
      // Pages are appended, so a second call over the same directories would count them twice.
      job.pages.push_back(Page{.name = page.name, .where = where, .size = page.size, .whole = page.size == job.expectedSize});
    }
  }
}

}  // namespace calverin::e2e
