// Time as the program sees it: wall-clock time stamps, a steady reading for waits and
// back-off, periodic tickers, one-shot timers and sleeps. Production code uses
// SystemClock(); tests inject a fake clock that they move by hand
// (tests/fakes/fake_clock.h), so back-off, timers and time stamps are tested without
// waiting.
//
// Wall time is for stamps only: Windows time sync can step it back by hours. Anything that
// waits or compares "is it time yet" reads Steady(), which never steps.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"
#include "core/notifier.h"
#include "core/time.h"

namespace calverin {

// A periodic (or one-shot) event. Ticks that fall due while nobody takes them are not
// accumulated: at most one tick waits.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Consumes the waiting tick, if there is one.
  virtual bool TryTake() = 0;
  // Stops the ticker; no tick fires afterwards. Destruction stops it too.
  virtual void Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // The current wall-clock time (UTC), for stamps.
  virtual Time Now() const = 0;
  // A monotonic reading for waits, deadlines and back-off; comparable only with itself.
  virtual SteadyClock::time_point Steady() const = 0;

  // Ticks at fixed periods (of steady time) from creation: creation + period, + 2 × period, ...
  // Each tick also notifies `notifier`, when given.
  virtual std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period,
                                            std::shared_ptr<Notifier> notifier) = 0;
  // Fires once, `after` from now.
  virtual std::unique_ptr<Ticker> NewTimer(std::chrono::nanoseconds after,
                                           std::shared_ptr<Notifier> notifier) = 0;

  // Waits until `d` has passed on this clock or the context ends. Returns true when the
  // time passed, false when the context ended first.
  virtual bool Sleep(const Context& ctx, std::chrono::nanoseconds d) = 0;
};

// The real clocks: system_clock for time stamps, steady_clock for periods.
Clock& SystemClock();

}  // namespace calverin
