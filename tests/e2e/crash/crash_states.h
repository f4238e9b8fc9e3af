// The disk states a power cut can leave, rebuilt from a trace of a program's file changes
// (fs_recorder.h).
//
// What a power cut keeps, the rules of this model:
//   - a file's data (writes, truncations) is certain once a flush of that file that began
//     after it has returned; of the rest, the changes persist in order up to some point,
//     and the last one that persists may do so only up to a 4 KiB block boundary;
//   - a directory's entries (creations, renames, removals) are certain once a flush of that
//     directory that began after them has returned; of the rest, they persist in the order
//     they were made, up to some point, each directory on its own;
//   - a rename is atomic: it is in both directories it touches or in neither;
//   - nothing else is certain: flushing a file does not make its name durable, and flushing
//     one directory says nothing of another (its parent included).
// Data and names are independent: a renamed file may come back with its newest name and
// its old data, or the reverse. This is what POSIX promises and a little more (directory
// changes in order, no garbage in files): ext4 with data=ordered and NTFS journal their
// metadata in order and keep more than this, so every state here is one they can leave.
//
// Thread-safety: a PowerCuts is immutable once built; its methods may be called from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "fs_recorder.h"

namespace calverin::e2e::crash {

struct Record {
  FsrecType type{};
  uint32_t mode = 0;
  uint64_t seq = 0;
  int64_t ns = 0;
  uint64_t ino = 0;
  int64_t offset = 0;
  uint32_t pid = 0;
  std::string path1, path2, data;
};

// The records of a trace file, in order. A trace cut short inside a record, or one that
// moved a file across the recorded root's boundary, is an error.
Result<std::vector<Record>> ReadTrace(const std::filesystem::path& file);

// One file or directory of a disk state. The states of one crash point share the contents
// of their files (a font cache of most of a megabyte comes back in every one of them).
struct Node {
  bool dir = false;
  uint32_t mode = 0;
  std::shared_ptr<const std::string> data;  // files only
  size_t hash = 0;                          // of the data

  std::string_view content() const { return data ? std::string_view(*data) : std::string_view(); }
  bool operator==(const Node& other) const {
    return dir == other.dir && mode == other.mode && hash == other.hash && content() == other.content();
  }
};

// A disk state: every file and directory below the root by its relative path (generic
// form, "a/b"); parents sort before their children.
using Disk = std::map<std::string, Node>;

struct State {
  Disk disk;
  bool changed = false;  // the power cut lost something: not the disk with every change made
};

// Writes a disk state below `root` (which must be empty or missing).
Status Materialize(const Disk& disk, const std::filesystem::path& root);

class PowerCuts {
 public:
  // The trace must begin with the recorded root empty: what was there before is not known.
  // `ignoreDirSyncs`: take every directory flush as never having happened, as if the
  // program made none (how the test proves that it would notice a missing one).
  explicit PowerCuts(std::vector<Record> trace, bool ignoreDirSyncs = false);

  // Crash points: 0 (before the first record) to size() (after the last).
  size_t size() const { return trace_.size(); }
  const Record& record(size_t i) const { return trace_[i]; }

  // When the change at crash point k had not yet been made: a power cut at point k came
  // before this moment (CLOCK_MONOTONIC; the end of time for the last point).
  int64_t TimeOf(size_t k) const;

  // Every disk state a power cut at point k can leave, each once, at most `limit` of them
  // (`truncated` says whether there were more).
  std::vector<State> States(size_t k, size_t limit, bool* truncated = nullptr) const;

 private:
  std::vector<Record> trace_;
  bool ignoreDirSyncs_;
};

}  // namespace calverin::e2e::crash
