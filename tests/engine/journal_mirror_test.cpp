// The journal as the engine keeps it in memory: the counts it gives, and listings that
// overlap each other and the engine's own changes.
#include <gtest/gtest.h>

#include "engine/journal_mirror.h"

namespace calverin::engine {
namespace {

model::JournalEntry EntryIn(uint64_t jobID, std::string state) {
  model::JournalEntry entry;
  entry.job.id = jobID;
  entry.printerID = 1;
  entry.state = std::move(state);
  return entry;
}

using Listing = std::vector<model::JournalEntry>;

// A mirror that has taken one listing.
JournalMirror Listed(const Listing& entries) {
  JournalMirror mirror;
  mirror.EndListing(mirror.BeginListing(), entries);
  return mirror;
}

TEST(JournalMirror, CountsTakeTheLargerOfLocalAndServerCounts) {
  struct Case {
    const char* name;
    Listing entries;
    std::set<uint64_t> active;
    int64_t queued;
    JobCounts server;
    JobCounts want;
  };
  const Case cases[] = {
      // max(entries 2, active 1 + queued 3, server 1); max(local 1, server 2).
      {"local and server", {EntryIn(1, "printing"), EntryIn(2, "claimed")}, {2}, 3, {1, 2}, {4, 2}},
      {"printing entry a worker holds", {EntryIn(1, "printing")}, {1}, 0, {}, {1, 0}},
      {"printing entry nobody holds", {EntryIn(1, "printing")}, {}, 0, {}, {1, 1}},
      {"finished history leaves the local counts", {EntryIn(9, "claimed")}, {}, 0, {0, 0}, {1, 0}},
      {"cloud counts over the local ones", {EntryIn(9, "claimed")}, {}, 0, {2, 1}, {2, 1}},
      // It may have been in any state: its job may be on paper.
      {"unreadable entry", {EntryIn(9, "unreadable"), EntryIn(1, "claimed")}, {}, 0, {}, {2, 1}},
      {"queued jobs without entries", {}, {4}, 5, {}, {6, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Listed(c.entries).Count(c.active, c.queued, c.server), c.want) << c.name;
  }
}

TEST(JournalMirror, KnownOnceListedUntilAChangeOfUnknownOutcome) {
  JournalMirror mirror;
  EXPECT_FALSE(mirror.Known());
  // A failed listing teaches nothing.
  mirror.EndListing(mirror.BeginListing(), Err("read journal 1.bin: bad record"));
  EXPECT_FALSE(mirror.Known());
  mirror.EndListing(mirror.BeginListing(), Listing{EntryIn(1, "claimed")});
  EXPECT_TRUE(mirror.Known());
  // Changes that reached the disk keep it known.
  mirror.Note(1, "printing");
  mirror.Note(2, "claimed");
  EXPECT_TRUE(mirror.Known());
  EXPECT_EQ(mirror.Count({}, 0, {}), (JobCounts{2, 1}));

  mirror.Forget();
  EXPECT_FALSE(mirror.Known());
  // A listing that began before the change of unknown outcome may predate it.
  const uint64_t before = mirror.BeginListing();
  mirror.Forget();
  mirror.EndListing(before, Listing{});
  EXPECT_FALSE(mirror.Known());
  // A failed listing keeps what the mirror held; a later one replaces it.
  mirror.EndListing(mirror.BeginListing(), Err("read journal: io error"));
  EXPECT_EQ(mirror.Count({}, 0, {}), (JobCounts{0, 0}));
  mirror.EndListing(mirror.BeginListing(), Listing{EntryIn(3, "printed_pending_ack")});
  EXPECT_TRUE(mirror.Known());
  EXPECT_EQ(mirror.Count({}, 0, {}), (JobCounts{1, 0}));
}

// Two recounts at once: the older listing read job 5 before it was settled, and ends after
// a newer listing that no longer has it.
TEST(JournalMirror, AnOlderListingNeverReplacesANewerOne) {
  JournalMirror mirror = Listed({EntryIn(5, "printed_pending_ack")});
  const uint64_t older = mirror.BeginListing();
  mirror.Note(5, std::nullopt);
  mirror.EndListing(mirror.BeginListing(), Listing{});
  mirror.EndListing(older, Listing{EntryIn(5, "printed_pending_ack")});
  EXPECT_EQ(mirror.Count({}, 0, {}), (JobCounts{0, 0})) << "the older listing still held job 5";
  EXPECT_TRUE(mirror.Known());
}

// What the engine changed while a listing ran is newer than what the listing read.
TEST(JournalMirror, ChangesDuringAListingOutliveIt) {
  JournalMirror mirror = Listed({});
  const uint64_t ticket = mirror.BeginListing();
  mirror.Note(7, "printing");  // written after the listing read the disk
  mirror.Note(8, std::nullopt);  // deleted after the listing read it
  mirror.EndListing(ticket, Listing{EntryIn(8, "claimed"), EntryIn(9, "claimed")});
  EXPECT_EQ(mirror.Count({}, 0, {}), (JobCounts{2, 1}));  // 7 and 9
  EXPECT_EQ(mirror.NeverPrinted(), std::nullopt);         // 7 may be on paper

  // Once no listing runs, a change is just a change: the next listing has the last word.
  mirror.EndListing(mirror.BeginListing(), Listing{EntryIn(9, "claimed")});
  EXPECT_EQ(mirror.NeverPrinted(), (std::vector<uint64_t>{9}));
}

TEST(JournalMirror, NeverPrintedOnlyWhileEveryEntryIsClaimed) {
  struct Case {
    Listing entries;
    std::optional<std::vector<uint64_t>> want;
  };
  const Case cases[] = {
      {{}, std::vector<uint64_t>{}},
      {{EntryIn(2, "claimed"), EntryIn(1, "claimed")}, std::vector<uint64_t>{1, 2}},
      {{EntryIn(1, "claimed"), EntryIn(2, "printing")}, std::nullopt},
      {{EntryIn(1, "claimed"), EntryIn(2, "printed_pending_ack")}, std::nullopt},
      {{EntryIn(1, "claimed"), EntryIn(2, "unreadable")}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(c.entries).NeverPrinted(), c.want) << c.entries.size();
}

}  // namespace
}  // namespace calverin::engine
