/*
 * Merges journal listings read from disk with the changes noted in memory, ordering them by ticket
 * number rather than by time. Each BeginListing needs one EndListing, also after a failed read,
 * since running_ decides how long changed ids are remembered. Count and NeverPrinted read the
 * merged states without consulting Known, so that check is the caller's.
 */
#include "engine/journal_mirror.h"

#include <algorithm>
#include <utility>

namespace calverin::engine {

uint64_t JournalMirror::BeginListing() {
  ++running_;
  return ++begun_;
}

void JournalMirror::EndListing(uint64_t ticket, const Result<std::vector<model::JournalEntry>>& listing) {
  --running_;
  // A listing that began before the one already taken is older than it: dropped.
  if (listing && ticket > taken_) {
    std::map<uint64_t, std::string> states;
    int64_t unreadable = 0;
    for (const auto& entry : *listing) {
      if (entry.state == model::kJournalUnreadable) {
        ++unreadable;
      } else {
        states.insert_or_assign(entry.job.id, entry.state);
      }
    }
    // What this process changed while the listing ran is newer than what it read.
    for (uint64_t id : changedDuringListing_) {
      // If the listing read job 7 as claimed and Note made it printing meanwhile, printing stays;
      // if Note deleted it, the entry read is erased again.
      if (auto it = states_.find(id); it != states_.end()) {
        states.insert_or_assign(id, it->second);
      } else {
        states.erase(id);
      }
    }
    states_ = std::move(states);
    unreadable_ = unreadable;
    taken_ = ticket;
  }
  // Overlapping listings share this set, so it must last until the final one ends.
  if (running_ == 0) changedDuringListing_.clear();
}

// After Forget with begun_ at 3, taking listing 3 is not enough; listing 4 is.
bool JournalMirror::Known() const { return taken_ > staleAfter_; }

void JournalMirror::Forget() { staleAfter_ = begun_; }

void JournalMirror::Note(uint64_t jobID, std::optional<std::string_view> state) {
  if (state) {
    states_.insert_or_assign(jobID, std::string(*state));
  } else {
    states_.erase(jobID);
  }
  if (running_ > 0) changedDuringListing_.insert(jobID);
}

JobCounts JournalMirror::Count(const std::set<uint64_t>& active, int64_t queued, JobCounts server) const {
  int64_t uncertain = unreadable_;
  for (const auto& [id, state] : states_) {
    if (state == model::kJournalPrinting && !active.contains(id)) ++uncertain;
  }
  const int64_t entries = static_cast<int64_t>(states_.size()) + unreadable_;
  // The larger, not the sum, because a job can be both journaled and active: 4 entries against 2
  // active plus 3 queued gives 5.
  const int64_t pending = std::max(entries, static_cast<int64_t>(active.size()) + queued);
  return {.pending = std::max(pending, server.pending), .uncertain = std::max(uncertain, server.uncertain)};
}

std::optional<std::vector<uint64_t>> JournalMirror::NeverPrinted() const {
  if (unreadable_ > 0) return std::nullopt;
  std::vector<uint64_t> ids;
  for (const auto& [jobID, state] : states_) {
    if (state != model::kJournalClaimed) return std::nullopt;
    ids.push_back(jobID);
  }
  return ids;
}

}  // namespace calverin::engine
