// A pause after failures that doubles with each one in a row, up to a ceiling, and ends at
// the next success. On the steady clock: a wall clock set back would otherwise stall what
// it paces. The engine paces claims with it, after failed claims and while storage has run
// out.
//
// Thread-safety: a plain value; its owner guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/clock.h"

namespace calverin::engine {

class Backoff {
 public:
  Backoff(std::chrono::nanoseconds first, std::chrono::nanoseconds most) : first_(first), most_(most) {}

  // Another failure at `now`: the pause becomes `first` after a success, otherwise twice
  // the last one but at most `most`, and lasts from `now`.
  void Fail(SteadyClock::time_point now) {
    pause_ = pause_.count() == 0 ? first_ : std::min(2 * pause_, most_);
    until_ = now + pause_;
  }
  // A success: no pause.
  void Reset() {
    pause_ = std::chrono::nanoseconds(0);
    until_.reset();
  }
  // Whether `now` falls within the pause.
  bool Pausing(SteadyClock::time_point now) const { return until_ && now < *until_; }

  // The last pause; 0 when none.
  std::chrono::nanoseconds Pause() const { return pause_; }
  // Its end; nullopt when none.
  std::optional<SteadyClock::time_point> Until() const { return until_; }

 private:
  std::chrono::nanoseconds first_;
  std::chrono::nanoseconds most_;
  std::chrono::nanoseconds pause_{0};
  std::optional<SteadyClock::time_point> until_;
};

}  // namespace calverin::engine
