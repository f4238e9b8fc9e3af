/*
 * Works out which disk contents a power cut could leave at a given point of a recorded trace of
 * file system calls. ReadTrace loads the records, and PowerCuts::States replays those before point
 * k into inodes and directory operations. It then pairs the choices of surviving directory
 * operations with the choices of surviving file content and keeps one State for each distinct
 * fingerprint. Flushes that ended before k set the least that must survive. Materialize writes one
 * such disk into a real directory.
 */
#include "crash_states.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include <fmt/format.h>

namespace calverin::e2e::crash {
namespace {

namespace fs = std::filesystem;

// A write may be torn at multiples of this in the file, not at multiples counted from the start of
// the write.
constexpr int64_t kBlock = 4096;
// Partial versions of one write kept at most: its first, a middle and its last block end.
constexpr size_t kMaxPartials = 3;

// For a truncation, offset is the new length and data stays unused. data only views the bytes of a
// Record, so the trace must outlive the model built from it.
struct DataOp {
  size_t rec = 0;
  bool truncate = false;
  int64_t offset = 0;
  std::string_view data;
};

struct Inode {
  bool dir = false;
  uint32_t mode = 0;
  std::vector<DataOp> ops;
  size_t durableBefore = 0;  // data changes recorded before this record are certain
};

// One change of directory entries. A link puts `inode` at (toDir, toName); an unlink takes
// (fromDir, fromName) away; a move does both at once.
struct DirOp {
  enum Kind { kLink, kUnlink, kMove };
  size_t rec = 0;
  Kind kind = kLink;
  int fromDir = -1, toDir = -1;
  std::string fromName, toName;
  // Stays -1 for an unlink, and for a move whose source path is not known.
  int inode = -1;
};

struct Built {
  std::vector<Inode> inodes;  // inode 0 is the root
  std::vector<DirOp> ops;
  // A directory without an entry here has no certain changes at all.
  std::map<int, size_t> dirDurableBefore;
};

// "a/b/c" gives "a/b", and "c" gives the empty string, which is the root's key in the map of
// names.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The model's files, directories and changes from the records before point k.
Built Build(const std::vector<Record>& trace, size_t k, bool ignoreDirSyncs) {
  Built b;
  // The root has to come first: the empty path is mapped to id 0 and Tree starts its walk there.
  b.inodes.push_back(Inode{.dir = true, .mode = 0755});
  std::map<std::string, int> names{{"", 0}};  // the namespace with every change made
  // Writes and file flushes carry an inode number and no path, so they still find their file after
  // a rename or an unlink. When the host reuses a number, the newest file created with it takes
  // over the entry.
  std::map<uint64_t, int> byHostIno;
  std::map<std::pair<uint32_t, uint64_t>, std::pair<size_t, int>> begins;  // flush -> (record, inode)
  auto lookup = [&](const std::string& path) {
    auto it = names.find(path);
    return it == names.end() ? -1 : it->second;
  };
  // Hands out an index and not a pointer, as a later push_back may move the inodes.
  auto fresh = [&](bool dir, uint32_t mode) {
    b.inodes.push_back(Inode{.dir = dir, .mode = mode});
    return static_cast<int>(b.inodes.size() - 1);
  };
  for (size_t r = 0; r < k; ++r) {
    const Record& rec = trace[r];
    switch (rec.type) {
      case FSREC_CREATE:
      case FSREC_MKDIR: {
        const int id = fresh(rec.type == FSREC_MKDIR, rec.mode);
        if (rec.type == FSREC_CREATE) byHostIno[rec.ino] = id;
        // With an unknown parent toDir is -1. The entry then hangs under no real directory and the
        // walk from the root does not meet it.
        b.ops.push_back(DirOp{.rec = r, .kind = DirOp::kLink, .toDir = lookup(ParentOf(rec.path1)),
                              .toName = NameOf(rec.path1), .inode = id});
        names[rec.path1] = id;
        break;
      }
      case FSREC_RENAME: {
        // The source, both parents and the inode are looked up before names changes below;
        // afterwards the old path would no longer be found.
        const int id = lookup(rec.path1);
        b.ops.push_back(DirOp{.rec = r, .kind = DirOp::kMove, .fromDir = lookup(ParentOf(rec.path1)),
                              .toDir = lookup(ParentOf(rec.path2)), .fromName = NameOf(rec.path1),
                              .toName = NameOf(rec.path2), .inode = id});
        // The target and what was below it give way; the source and its subtree move.
        std::map<std::string, int> moved;
        // Renaming "a" to "b" with a, a/x, b and b/y present erases b and b/y and collects a and
        // a/x as b and b/x. The new names wait in moved, so the loop does not meet them as targets
        // and erase them. The added "/" keeps a sibling such as "ab" out of it.
        for (auto it = names.begin(); it != names.end();) {
          const std::string& p = it->first;
          if (p == rec.path2 || p.starts_with(rec.path2 + "/")) {
            it = names.erase(it);
          } else if (p == rec.path1 || p.starts_with(rec.path1 + "/")) {
            moved[rec.path2 + p.substr(rec.path1.size())] = it->second;
            it = names.erase(it);
          } else {
            ++it;
          }
        }
        names.insert(moved.begin(), moved.end());
        break;
      }
      case FSREC_UNLINK:
      case FSREC_RMDIR:
        b.ops.push_back(DirOp{.rec = r, .kind = DirOp::kUnlink, .fromDir = lookup(ParentOf(rec.path1)),
                              .fromName = NameOf(rec.path1)});
        // Only the name goes. The inode keeps its changes, because a state in which the unlink was
        // lost still shows the file.
        names.erase(rec.path1);
        break;
      case FSREC_WRITE:
      case FSREC_TRUNCATE:
        // Writes to a file that the trace did not create are ignored.
        if (auto it = byHostIno.find(rec.ino); it != byHostIno.end()) {
          b.inodes[it->second].ops.push_back(DataOp{.rec = r, .truncate = rec.type == FSREC_TRUNCATE,
                                                    .offset = rec.offset, .data = rec.data});
        }
        break;
      // Directories are not in byHostIno, so they are found by path. A mode is not treated as a
      // change that can be lost: each state shows the last one set before k.
      case FSREC_CHMOD: {
        int id = -1;
        if (auto it = byHostIno.find(rec.ino); it != byHostIno.end()) id = it->second;
        if (id < 0 && !rec.path1.empty()) id = lookup(rec.path1);
        if (id >= 0) b.inodes[id].mode = rec.mode;
        break;
      }
      case FSREC_SYNC_FILE_BEGIN: {
        auto it = byHostIno.find(rec.ino);
        begins[{rec.pid, rec.seq}] = {r, it == byHostIno.end() ? -1 : it->second};
        break;
      }
      case FSREC_SYNC_DIR_BEGIN:
        begins[{rec.pid, rec.seq}] = {r, lookup(rec.path1)};
        break;
      case FSREC_SYNC_FILE_END:
      case FSREC_SYNC_DIR_END: {
        // The end of a flush carries the sequence number of its begin in the offset field;
        // together with the pid that finds the pair. A flush of something unknown was stored with
        // -1 and is skipped.
        auto it = begins.find({rec.pid, static_cast<uint64_t>(rec.offset)});
        if (it == begins.end() || it->second.second < 0) break;
        const auto [began, id] = it->second;
        if (rec.type == FSREC_SYNC_FILE_END) {
          // The bound is where the flush began, not where it ended. With the begin at record 5, a
          // write at 6 and the end at 7, the write is not certain. The maximum keeps an older
          // flush that ends late from lowering the bound.
          b.inodes[id].durableBefore = std::max(b.inodes[id].durableBefore, began);
        } else if (!ignoreDirSyncs) {
          b.dirDurableBefore[id] = std::max(b.dirDurableBefore[id], began);
        }
        break;
      }
      default:
        break;
    }
  }
  return b;
}

// The ways one file's content may have reached the disk: how many of its changes, and how
// much of the last one (its whole length when not cut).
struct Cut {
  size_t ops = 0;
  size_t lastBytes = std::numeric_limits<size_t>::max();
};

// The first cut holds just the certain changes and the last one everything; States relies on that
// order. A single unflushed write of 10000 bytes at offset 0 gives four cuts: nothing, 4096 bytes,
// 8192 bytes and the whole.
std::vector<Cut> CutsOf(const Inode& inode) {
  size_t durable = 0;
  while (durable < inode.ops.size() && inode.ops[durable].rec < inode.durableBefore) ++durable;
  std::vector<Cut> cuts{Cut{.ops = durable}};
  for (size_t n = durable + 1; n <= inode.ops.size(); ++n) {
    const DataOp& last = inode.ops[n - 1];
    if (!last.truncate) {
      std::vector<size_t> ends;
      // A write of 10000 bytes at offset 5000 crosses block ends at 8192 and 12288, which are 3192
      // and 7288 bytes into the write. An end that falls on the write's own end is left out, since
      // the full cut below covers it.
      for (int64_t end = (last.offset / kBlock + 1) * kBlock; end < last.offset + static_cast<int64_t>(last.data.size());
           end += kBlock) {
        ends.push_back(static_cast<size_t>(end - last.offset));
      }
      if (ends.size() > kMaxPartials) ends = {ends.front(), ends[ends.size() / 2], ends.back()};
      for (size_t bytes : ends) cuts.push_back(Cut{.ops = n, .lastBytes = bytes});
    }
    cuts.push_back(Cut{.ops = n});
  }
  return cuts;
}

// Replays the first cut.ops changes on an empty file. Just the last of them may be shortened;
// those before it are taken whole.
std::string ContentOf(const Inode& inode, const Cut& cut) {
  std::string content;
  for (size_t i = 0; i < cut.ops; ++i) {
    const DataOp& op = inode.ops[i];
    const auto at = static_cast<size_t>(op.offset);
    if (op.truncate) {
      content.resize(at, '\0');
      continue;
    }
    const size_t bytes = i + 1 == cut.ops ? std::min(cut.lastBytes, op.data.size()) : op.data.size();
    // A write that starts beyond the current end leaves zero bytes in the gap.
    if (content.size() < at + bytes) content.resize(at + bytes, '\0');
    std::memcpy(content.data() + at, op.data.data(), bytes);
  }
  return content;
}

// The operations that persist when each directory keeps the first `keep[d]` of its own, with
// a move kept only when both its directories keep it, and nothing in a directory after the
// first change it lost.
std::vector<bool> Persisted(const Built& b, const std::map<int, std::vector<size_t>>& opsOf,
                            const std::map<int, size_t>& keep) {
  std::vector<bool> in(b.ops.size(), true);
  for (const auto& [dir, list] : opsOf) {
    for (size_t i = keep.at(dir); i < list.size(); ++i) in[list[i]] = false;
  }
  // One pass may not do, since a move belongs to two directories. A move lost in one also counts
  // as lost in the other and takes the later changes there with it, which may include a move into
  // a third. Entries only ever turn false, so the loop ends.
  for (bool changed = true; changed;) {
    changed = false;
    for (const auto& [dir, list] : opsOf) {
      bool lost = false;
      for (size_t op : list) {
        if (lost && in[op]) {
          in[op] = false;
          changed = true;
        }
        lost = lost || !in[op];
      }
    }
  }
  return in;
}

// The reachable files and directories, by path, once the persisted operations are made.
std::map<std::string, int> Tree(const Built& b, const std::vector<bool>& in) {
  std::map<int, std::map<std::string, int>> entries;
  // The operations run in recorded order. A move first frees its old name and then overwrites
  // whatever holds the new one.
  for (size_t i = 0; i < b.ops.size(); ++i) {
    if (!in[i]) continue;
    const DirOp& op = b.ops[i];
    if (op.kind == DirOp::kUnlink || op.kind == DirOp::kMove) entries[op.fromDir].erase(op.fromName);
    if ((op.kind == DirOp::kLink || op.kind == DirOp::kMove) && op.inode >= 0) entries[op.toDir][op.toName] = op.inode;
  }
  std::map<std::string, int> tree;
  // Goes only through directories reachable from the root, so what lies below a directory whose
  // own link was lost is missing too. Looking up a child may add an empty map to entries, but
  // inserting into a std::map leaves the one being looped over valid.
  std::function<void(int, const std::string&)> walk = [&](int dir, const std::string& prefix) {
    for (const auto& [name, id] : entries[dir]) {
      const std::string path = prefix.empty() ? name : prefix + "/" + name;
      tree[path] = id;
      if (b.inodes[id].dir) walk(id, path);
    }
  };
  walk(0, "");
  return tree;
}

// Takes the stored hash in place of the content, so file bytes are not hashed again for each
// combination.
size_t Fingerprint(const Disk& disk) {
  std::string text;
  for (const auto& [path, node] : disk) text += fmt::format("{}\n{}\n{}\n{}\n", path, node.dir, node.mode, node.hash);
  return std::hash<std::string>{}(text);
}

}  // namespace

Result<std::vector<Record>> ReadTrace(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Err(fmt::format("read trace {}: cannot open it", file.string()));
  std::vector<Record> records;
  for (;;) {
    FsrecHeader h{};
    in.read(reinterpret_cast<char*>(&h), sizeof h);
    // Reading nothing at a record boundary is the normal end; a part of a header means that the
    // trace was cut short.
    if (in.gcount() == 0) break;
    if (in.gcount() != sizeof h) return Err(fmt::format("read trace {}: cut short in record {}", file.string(), records.size()));
    Record r{.type = static_cast<FsrecType>(h.type), .mode = h.mode, .seq = h.seq, .ns = h.ns, .ino = h.ino,
             .offset = h.offset, .pid = h.pid, .path1 = std::string(h.len1, '\0'),
             .path2 = std::string(h.len2, '\0'), .data = std::string(h.dataLen, '\0')};
    in.read(r.path1.data(), h.len1);
    in.read(r.path2.data(), h.len2);
    in.read(r.data.data(), h.dataLen);
    if (!in) return Err(fmt::format("read trace {}: cut short in record {}", file.string(), records.size()));
    // The model knows one side only of such a move, so the whole trace is rejected.
    if (r.type == FSREC_FOREIGN_RENAME) {
      return Err(fmt::format("read trace {}: {} was moved across the recorded directory's boundary to {}",
                             file.string(), r.path1, r.path2));
    }
    records.push_back(std::move(r));
  }
  return records;
}

// Needs each directory listed before what it holds, because create_directory makes a single level.
Status Materialize(const Disk& disk, const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return Err(fmt::format("create {}: {}", root.string(), ec.message()));
  for (const auto& [path, node] : disk) {
    const fs::path target = root / path;
    if (node.dir) {
      fs::create_directory(target, ec);
    } else {
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out.write(node.content().data(), static_cast<std::streamsize>(node.content().size()));
      if (!out) return Err(fmt::format("write {}", target.string()));
    }
    // The mode is set explicitly, since the modes given at creation pass through the umask.
    if (ec || ::chmod(target.c_str(), node.mode) != 0) {
      return Err(fmt::format("create {}: {}", target.string(), ec ? ec.message() : std::strerror(errno)));
    }
  }
  return OkStatus();
}

PowerCuts::PowerCuts(std::vector<Record> trace, bool ignoreDirSyncs)
    : trace_(std::move(trace)), ignoreDirSyncs_(ignoreDirSyncs) {}

// The time of the first record that States(k) leaves out. Past the last record there is no such
// limit, hence the maximum.
int64_t PowerCuts::TimeOf(size_t k) const {
  return k < trace_.size() ? trace_[k].ns : std::numeric_limits<int64_t>::max();
}

std::vector<State> PowerCuts::States(size_t k, size_t limit, bool* truncated) const {
  // The model views data held in trace_, which stays in place for the whole call.
  const Built b = Build(trace_, k, ignoreDirSyncs_);
  std::map<int, std::vector<size_t>> opsOf;
  for (size_t i = 0; i < b.ops.size(); ++i) {
    const DirOp& op = b.ops[i];
    for (int dir : {op.fromDir, op.toDir}) {
      // A rename within one directory names it twice; the check against the last entry lists the
      // operation once.
      if (dir >= 0 && (opsOf[dir].empty() || opsOf[dir].back() != i)) opsOf[dir].push_back(i);
    }
  }
  // Each directory's choice: keep from its certain changes up to all of them.
  std::vector<int> dirs;
  std::map<int, size_t> low, keep, all;
  for (const auto& [dir, list] : opsOf) {
    // Counts the leading changes that a finished flush covers. With changes at records 2, 5 and 9
    // and a bound of 7, two are certain, and the directory may keep 2 or 3. A directory with
    // nothing left to choose does not enter dirs.
    size_t certain = 0;
    const auto it = b.dirDurableBefore.find(dir);
    while (it != b.dirDurableBefore.end() && certain < list.size() && b.ops[list[certain]].rec < it->second) ++certain;
    low[dir] = keep[dir] = certain;
    all[dir] = list.size();
    if (certain < list.size()) dirs.push_back(dir);
  }
  // Each file's content once per cut, shared by every state.
  std::map<int, std::vector<Cut>> cutsOf;
  std::map<std::pair<int, size_t>, Node> contents;
  auto fileNode = [&](int id, size_t cut) -> const Node& {
    auto [it, fresh] = contents.try_emplace({id, cut});
    if (fresh) {
      auto data = std::make_shared<const std::string>(ContentOf(b.inodes[id], cutsOf[id][cut]));
      it->second = Node{.dir = false, .mode = b.inodes[id].mode, .data = data, .hash = std::hash<std::string>{}(*data)};
    }
    return it->second;
  };
  // pick holds one cut index for each file in the tree's path order, directories skipped. Callers
  // must build it by walking the same tree.
  auto diskOf = [&](const std::map<std::string, int>& tree, const std::vector<size_t>& pick) {
    Disk disk;
    size_t f = 0;
    for (const auto& [path, id] : tree) {
      if (b.inodes[id].dir) {
        disk.emplace(path, Node{.dir = true, .mode = b.inodes[id].mode});
      } else {
        disk.emplace(path, fileNode(id, pick[f++]));
      }
    }
    return disk;
  };
  // Has to be done before the first diskOf, as fileNode reads the cuts from here.
  for (int id = 0; id < static_cast<int>(b.inodes.size()); ++id) {
    if (!b.inodes[id].dir) cutsOf[id] = CutsOf(b.inodes[id]);
  }
  // What the disk holds without a power cut: every change, every byte.
  size_t applied = 0;
  {
    const auto tree = Tree(b, Persisted(b, opsOf, all));
    std::vector<size_t> last;
    for (const auto& [path, id] : tree) {
      if (!b.inodes[id].dir) last.push_back(cutsOf[id].size() - 1);
    }
    applied = Fingerprint(diskOf(tree, last));
  }

  std::vector<State> out;
  std::set<size_t> seen;
  if (truncated != nullptr) *truncated = false;
  // An odometer over the directories' choices; inside it, one over the files' cuts.
  for (;;) {
    const auto tree = Tree(b, Persisted(b, opsOf, keep));
    std::vector<int> files;
    for (const auto& [path, id] : tree) {
      if (!b.inodes[id].dir) files.push_back(id);
    }
    std::vector<size_t> pick(files.size(), 0);
    for (;;) {
      Disk disk = diskOf(tree, pick);
      const size_t print = Fingerprint(disk);
      // Different choices can end in the same disk, and only the first of them is kept.
      if (seen.insert(print).second) {
        // Checked only once a further distinct state turns up, so a result of exactly limit states
        // is not reported as truncated.
        if (out.size() >= limit) {
          if (truncated != nullptr) *truncated = true;
          return out;
        }
        out.push_back(State{.disk = std::move(disk), .changed = print != applied});
      }
      // Moves to the next combination: a digit that reaches its count goes back to 0 and carries
      // into the next. Two files with 2 and 3 cuts take 6 passes. Without files the loop ends
      // after one pass, which still yields the bare tree.
      size_t i = 0;
      while (i < files.size() && ++pick[i] == cutsOf[files[i]].size()) pick[i++] = 0;
      if (i == files.size()) break;
    }
    // Carries in the same way, but each digit runs from its certain count up to and including the
    // full list, hence the ">" in the test.
    size_t d = 0;
    while (d < dirs.size() && ++keep[dirs[d]] > opsOf[dirs[d]].size()) {
      keep[dirs[d]] = low[dirs[d]];
      ++d;
    }
    if (d == dirs.size()) break;
  }
  return out;
}

}  // namespace calverin::e2e::crash
