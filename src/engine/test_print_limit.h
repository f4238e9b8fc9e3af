// How often the operator's test pages may print: on each printer one at a time, and at most
// kTestPagesPerMinute started within any minute. Any interactive account may ask for test
// pages over the control channel; without a limit a loop of requests keeps a kitchen printer
// busy with test pages and buries the tickets behind them.
//
// Thread-safety: safe for concurrent use; its lock guards only its own table and is never
// held across printing.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"

namespace calverin::engine {

inline constexpr int kTestPagesPerMinute = 3;

class TestPrintLimit {
 public:
  explicit TestPrintLimit(Clock& clock) : clock_(clock) {}

  // One test page's turn on a printer: in flight until destroyed.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : limit_(other.limit_), printerID_(other.printerID_) { other.limit_ = nullptr; }
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    ~Turn();

   private:
    friend class TestPrintLimit;
    Turn(TestPrintLimit* limit, uint64_t printerID) : limit_(limit), printerID_(printerID) {}
    TestPrintLimit* limit_;
    uint64_t printerID_;
  };

  // A turn, or the refusal the operator sees: "a test page is already printing on this
  // printer", or "test pages are limited to 3 a minute on each printer: try again in N
  // seconds".
  Result<Turn> Take(uint64_t printerID);

 private:
  struct PrinterTurns {
    bool inFlight = false;
    std::deque<SteadyClock::time_point> started;  // within the last minute, oldest first
  };

  Clock& clock_;
  Mutex mu_;
  std::map<uint64_t, PrinterTurns> printers_ GUARDED_BY(mu_);
};

}  // namespace calverin::engine
