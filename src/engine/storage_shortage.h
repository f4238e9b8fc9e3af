// Storage that has run out (space or file handles) lasts until someone acts. While store
// writes fail that way the engine shows its sentence in last_error and pauses claims with a
// back-off, so that jobs are not claimed only to be handed back; the first write that
// succeeds ends it. A write that fails for another reason is a failure of its own, not a
// lasting condition, and changes nothing here.
//
// Thread-safety: a plain value; the engine keeps it under its lock.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/error.h"
#include "engine/backoff.h"

namespace calverin::engine {

class StorageShortage {
 public:
  enum class Change {
    kNone,   // nothing to show: writes work, or a failure of another kind
    kBegan,  // storage ran out, or ran out of something else than before
    kLasts,  // another write failed the same way
    kEnded,  // a write succeeded after storage had run out
  };

  // A store write's outcome at `now`.
  Change Note(const Status& written, SteadyClock::time_point now);

  // The operator's sentence while storage has run out; empty otherwise.
  const std::string& Problem() const { return problem_; }
  // Whether claims pause at `now`: 1, 2, 4, ... seconds after each such failure, at most 30.
  bool Pausing(SteadyClock::time_point now) const { return pause_.Pausing(now); }

 private:
  std::string problem_;
  Backoff pause_{std::chrono::seconds(1), std::chrono::seconds(30)};
};

}  // namespace calverin::engine
