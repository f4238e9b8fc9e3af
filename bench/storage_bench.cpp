// The store's cost on this machine's real disk (run from a Release build; the temporary
// directory is under /var/tmp, not a RAM file system, so the flushes reach the device):
// - PutJournal: encode, encrypt, atomic replacement with file and directory flushes; each
//   write is timed on its own and p50/p99 are reported as counters (microseconds);
// - PutJournal from 1 and 4 writers at once (the print workers), each rewriting its own
//   entry: writes per second, with the directory flush shared among writers due together;
// - ListJournal of 40 entries: read, decrypt and decode each, then sort;
// - one service log record: format and a single unbuffered write.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "diagnostics/log.h"
#include "storage/protector_sodium.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace calverin;

model::JournalEntry Entry(uint64_t jobID) {
  model::JournalEntry e;
  e.job.id = jobID;
  e.job.restaurantID = 12;
  e.job.printJobNo = "PJ-20261214-" + std::to_string(jobID);
  e.job.printerID = 3;
  e.job.jobType = "receipt";
  e.job.status = "claimed";
  // A typical receipt document: about 2 KB of blocks.
  std::string blocks;
  for (int i = 0; i < 20; ++i) {
    if (i) blocks += ',';
    blocks += R"({"type":"columns","columns":[{"text":"Item )" + std::to_string(i) +
              R"( with a longer name","width":3},{"text":"12.50","align":"right"}]})";
  }
  e.job.payloadJSON = R"({"document":{"schema_version":1,"kind":"receipt","paper_width_mm":80,)"
                      R"("locale":"en","blocks":[)" + blocks + "]}}";
  e.job.claimGeneration = 1;
  e.job.leaseExpiresAt = "2026-12-14T09:05:00Z";
  e.job.createdAt = "2026-12-14T09:00:00Z";
  e.state = "printing";
  e.printerID = 3;
  e.updatedAt = Time{std::chrono::system_clock::now().time_since_epoch()};
  return e;
}

void PutJournal(benchmark::State& state) {
  calverin::testing::TempDir dir("/var/tmp");
  storage::Store store(storage::PathsUnder(dir.path()),
                       storage::NewKeyFileProtector(dir.path() / "key" / "print-agent.key"));
  const auto entry = Entry(1001);
  if (!store.PutJournal(entry)) state.SkipWithError("first write failed");
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto status = store.PutJournal(entry);
    const auto end = std::chrono::steady_clock::now();
    if (!status) state.SkipWithError(status.error().Message().c_str());
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(PutJournal)->UseRealTime()->Unit(benchmark::kMicrosecond);

void PutJournalWriters(benchmark::State& state) {
  constexpr int kWritesEach = 10;
  const int writers = static_cast<int>(state.range(0));
  calverin::testing::TempDir dir("/var/tmp");
  storage::Store store(storage::PathsUnder(dir.path()),
                       storage::NewKeyFileProtector(dir.path() / "key" / "print-agent.key"));
  std::vector<model::JournalEntry> entries;
  for (int w = 0; w < writers; ++w) entries.push_back(Entry(2001 + w));
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::vector<std::jthread> threads;
    for (const auto& entry : entries) {
      threads.emplace_back([&] {
        for (int i = 0; i < kWritesEach; ++i) {
          if (!store.PutJournal(entry)) failed = true;
        }
      });
    }
  }
  if (failed) state.SkipWithError("a write failed");
  state.SetItemsProcessed(state.iterations() * writers * kWritesEach);
}
BENCHMARK(PutJournalWriters)->ArgName("writers")->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void ListJournal40(benchmark::State& state) {
  calverin::testing::TempDir dir("/var/tmp");
  storage::Store store(storage::PathsUnder(dir.path()),
                       storage::NewKeyFileProtector(dir.path() / "key" / "print-agent.key"));
  for (uint64_t id = 1; id <= 40; ++id) {
    if (!store.PutJournal(Entry(id))) state.SkipWithError("setup write failed");
  }
  for (auto _ : state) {
    auto list = store.ListJournal();
    if (!list || list->size() != 40) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(ListJournal40)->UseRealTime()->Unit(benchmark::kMicrosecond);

void LogRecord(benchmark::State& state) {
  calverin::testing::TempDir dir("/var/tmp");
  auto log = diagnostics::NewLogger(dir.path() / "logs");
  if (!log) {
    state.SkipWithError(log.error().Message().c_str());
    return;
  }
  const Error cause = Wrap("connect printer", Error("connection refused"));
  for (auto _ : state) {
    log->logger->Error("process print job",
                       {{"job_id", uint64_t{184467440737}}, {"printer_id", uint64_t{3}}, {"error", cause}});
  }
  (void)log->closer->Close();
}
BENCHMARK(LogRecord)->UseRealTime();

}  // namespace
