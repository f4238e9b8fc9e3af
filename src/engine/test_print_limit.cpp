/*
 * Keeps a sliding one-minute window of start times per printer plus an in-flight flag, both
 * changed under one lock. Take records the start, and destroying the Turn clears only the flag, so
 * a failed page still uses up its place.
 */
#include "engine/test_print_limit.h"

#include <fmt/format.h>

#include "engine/controller.h"

namespace calverin::engine {

namespace {
constexpr auto kWindow = std::chrono::minutes(1);
}  // namespace

Result<TestPrintLimit::Turn> TestPrintLimit::Take(uint64_t printerID) {
  const auto now = clock_.Steady();
  MutexLock lock(mu_);
  PrinterTurns& turns = printers_[printerID];
  if (turns.inFlight) return Err(std::string(kTestPrintBusyMessage));
  while (!turns.started.empty() && now - turns.started.front() >= kWindow) turns.started.pop_front();
  if (turns.started.size() >= static_cast<size_t>(kTestPagesPerMinute)) {
    // With starts at 0, 10 and 20 s, a request at 25.5 s is told 35 seconds, 34.5 rounded up.
    const auto wait = std::chrono::ceil<std::chrono::seconds>(turns.started.front() + kWindow - now);
    return Err(Errorf("{}{} a minute on each printer: try again in {} seconds", kTestPrintLimitedPrefix,
                      kTestPagesPerMinute, std::max<int64_t>(wait.count(), 1)));
  }
  turns.inFlight = true;
  turns.started.push_back(now);
  return Turn(this, printerID);
}

TestPrintLimit::Turn::~Turn() {
  if (limit_ == nullptr) return;
  MutexLock lock(limit_->mu_);
  limit_->printers_[printerID_].inFlight = false;
}

}  // namespace calverin::engine
