/*
 * Turns store write outcomes into a lasting shortage state, with the message text itself serving
 * as the flag.
 */
#include "engine/storage_shortage.h"

#include <string_view>

#include "engine/messages.h"

namespace calverin::engine {

StorageShortage::Change StorageShortage::Note(const Status& written, SteadyClock::time_point now) {
  if (written) {
    if (problem_.empty()) return Change::kNone;
    problem_.clear();
    pause_.Reset();
    return Change::kEnded;
  }
  std::string_view problem;
  if (IsNoSpace(written.error())) problem = msg::kDiskFull;
  if (IsOutOfFileHandles(written.error())) problem = msg::kOutOfFileHandles;
  if (problem.empty()) return Change::kNone;
  // Going from a full disk to exhausted file handles counts as a new beginning, yet the pause is
  // not reset.
  const bool began = problem_ != problem;
  problem_ = std::string(problem);
  pause_.Fail(now);
  return began ? Change::kBegan : Change::kLasts;
}

}  // namespace calverin::engine
