// The durable journal as this process knows it, and the job counts that follow from it.
//
// The engine is the journal's only writer, so it keeps each entry's state in memory and
// changes it exactly where it changes the journal: a write, a deletion, or the listing that
// sets an unreadable entry aside. The counts are computed from memory. The disk is read
// only at start, after recovery, and whenever the outcome of a change is unknown (a failed
// write may or may not have reached the disk) until a listing succeeds.
//
// Listings may run at the same time (a recount on a worker, another on the run loop). They
// are numbered as they begin; the mirror holds the newest one taken with the changes noted
// since, and a listing that began before it is dropped when it ends. A change noted while
// a listing runs is newer than what that listing read, so it stays.
//
// Thread-safety: none of its own. The engine keeps it under its lock, so that a change, the
// recount it causes and the snapshot that shows it are one step.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "model/records.h"

namespace calverin::engine {

// Jobs not yet settled ("pending") and jobs that may be on paper without the cloud having
// heard it ("uncertain").
struct JobCounts {
  int64_t pending = 0;
  int64_t uncertain = 0;
  bool operator==(const JobCounts&) const = default;
};

class JournalMirror {
 public:
  // A listing of the journal is about to begin: its number, for EndListing.
  uint64_t BeginListing();
  // The outcome of listing `ticket`. A successful one replaces what the mirror holds unless
  // a listing that began later has been taken already; either way the listing has ended.
  void EndListing(uint64_t ticket, const Result<std::vector<model::JournalEntry>>& listing);

  // Whether the mirror holds the journal's content: a listing was taken since the last
  // change whose outcome is unknown.
  bool Known() const;
  // A change whose outcome is unknown, or an entry the store moved out of the journal:
  // every listing begun so far may predate it, so the next recount lists again.
  void Forget();
  // A change that reached the disk: the job's entry now has `state`; nullopt once deleted.
  void Note(uint64_t jobID, std::optional<std::string_view> state);

  // The counts the snapshot shows. Local pending is the larger of the entries (unreadable
  // ones included) and the jobs held by workers (`active`) plus those `queued`; local
  // uncertain counts the "printing" entries no worker holds (interrupted after printing
  // began) and every unreadable entry (it may have been in any state). Each is the larger
  // of the local count and the cloud's (`server`).
  JobCounts Count(const std::set<uint64_t>& active, int64_t queued, JobCounts server) const;

  // The ids of the entries when every one is "claimed", so that nothing of their jobs
  // reached a printer; nullopt when any entry is in another state or unreadable.
  std::optional<std::vector<uint64_t>> NeverPrinted() const;

 private:
  std::map<uint64_t, std::string> states_;  // job id -> state on disk
  int64_t unreadable_ = 0;                  // entries set aside as unreadable
  // states_ holds the listing numbered taken_ with the changes since; it is known while
  // that one began after the last change whose outcome is unknown (staleAfter_).
  uint64_t begun_ = 0;
  uint64_t taken_ = 0;
  uint64_t staleAfter_ = 0;
  int running_ = 0;
  std::set<uint64_t> changedDuringListing_;
};

}  // namespace calverin::engine
