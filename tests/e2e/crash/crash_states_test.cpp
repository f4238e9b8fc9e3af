// The power-loss model (crash_states.h) on small traces written by hand, and with the
// recording layer (fs_recorder.c) over the store's own atomic replacement, run in a child
// process of this program.
//
//   test_crash_states [gtest flags]
//   test_crash_states --replace DIR   (the child: replaces DIR/entry.bin twice, atomically,
//                                      and DIR/naive.bin twice without any flush)
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <fmt/format.h>

#include "crash_states.h"
#include "storage/atomic_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace calverin::e2e::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Step {
  FsrecType type;
  std::string path1, path2, data;
  uint64_t ino = 0;
  uint64_t syncOf = 0;  // the step whose flush this one ends
};

std::vector<Record> Trace(const std::vector<Step>& steps) {
  std::vector<Record> out;
  for (const Step& s : steps) {
    out.push_back(Record{.type = s.type, .mode = 0600, .seq = out.size(), .ns = static_cast<int64_t>(out.size()),
                         .ino = s.ino, .offset = static_cast<int64_t>(s.syncOf), .pid = 1, .path1 = s.path1,
                         .path2 = s.path2, .data = s.data});
  }
  return out;
}

// What `path` holds in each state at the end of the trace: its content, or "-" when absent.
std::set<std::string> Outcomes(const PowerCuts& cuts, const std::string& path) {
  std::set<std::string> out;
  for (const State& state : cuts.States(cuts.size(), 1000)) {
    auto it = state.disk.find(path);
    out.insert(it == state.disk.end() ? "-" : std::string(it->second.content()));
  }
  return out;
}

TEST(PowerCuts, KeepsOnlyWhatWasFlushedAndNoStateBeyondTheRules) {
  // "a" holds "old" for certain; then a replacement through a temporary file, with or
  // without each flush.
  const std::vector<Step> before = {
      {FSREC_CREATE, "a", "", "", 1}, {FSREC_WRITE, "", "", "old", 1}, {FSREC_SYNC_FILE_BEGIN, "", "", "", 1},
      {FSREC_SYNC_FILE_END, "", "", "", 1, 2}, {FSREC_SYNC_DIR_BEGIN, "", "", ""}, {FSREC_SYNC_DIR_END, "", "", "", 0, 4},
      {FSREC_CREATE, ".t", "", "", 2}, {FSREC_WRITE, "", "", "new", 2}};
  const std::vector<Step> fileSync = {{FSREC_SYNC_FILE_BEGIN, "", "", "", 2}, {FSREC_SYNC_FILE_END, "", "", "", 2, 8}};
  const Step rename{FSREC_RENAME, ".t", "a"};
  const std::vector<Step> dirSync = {{FSREC_SYNC_DIR_BEGIN, "", "", ""}, {FSREC_SYNC_DIR_END, "", "", "", 0, 11}};
  struct Case {
    std::string name;
    bool syncFile, syncDir;
    std::set<std::string> a;
  } cases[] = {
      // The rename may be lost, but the name never shows the new file without its data.
      {"file flushed, directory not", true, false, {"old", "new"}},
      {"both flushed", true, true, {"new"}},
      // Without the file's flush the new name may come with no data at all.
      {"nothing flushed", false, false, {"old", "new", ""}},
      {"directory flushed, file not", false, true, {"new", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = before;
    if (c.syncFile) steps.insert(steps.end(), fileSync.begin(), fileSync.end());
    steps.push_back(rename);
    if (c.syncDir) {
      for (Step s : dirSync) {
        if (s.type == FSREC_SYNC_DIR_END) s.syncOf = steps.size() - 1;
        steps.push_back(s);
      }
    }
    EXPECT_EQ(Outcomes(PowerCuts(Trace(steps)), "a"), c.a);
  }
}

TEST(PowerCuts, DirectoryChangesPersistInOrderAndARenameIsAtomic) {
  // b created, then a renamed over it, then c created: a state with c has the rename too,
  // and no state has both a and b gone or both present with the same file.
  const auto trace = Trace({{FSREC_CREATE, "a", "", "", 1},
                            {FSREC_CREATE, "b", "", "", 2},
                            {FSREC_RENAME, "a", "b"},
                            {FSREC_CREATE, "c", "", "", 3}});
  std::set<std::string> seen;
  for (const State& state : PowerCuts(trace).States(4, 100)) {
    std::string names;
    for (const auto& [path, node] : state.disk) names += path;
    seen.insert(names);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"", "a", "ab", "b", "bc"}));
  // Ignoring directory flushes makes nothing certain that a flush made certain.
  const auto flushed = Trace({{FSREC_CREATE, "a", "", "", 1}, {FSREC_SYNC_DIR_BEGIN, "", "", ""},
                              {FSREC_SYNC_DIR_END, "", "", "", 0, 1}});
  EXPECT_EQ(PowerCuts(flushed).States(3, 100).size(), 1u);
  EXPECT_EQ(PowerCuts(flushed, true).States(3, 100).size(), 2u);
}

TEST(PowerCuts, AWriteMayBeCutAtABlockBoundary) {
  const auto trace = Trace({{FSREC_CREATE, "f", "", "", 1}, {FSREC_SYNC_DIR_BEGIN, "", "", ""},
                            {FSREC_SYNC_DIR_END, "", "", "", 0, 1}, {FSREC_WRITE, "", "", std::string(10000, 'x'), 1}});
  std::set<size_t> sizes;
  for (const State& state : PowerCuts(trace).States(4, 100)) sizes.insert(state.disk.at("f").content().size());
  EXPECT_EQ(sizes, (std::set<size_t>{0, 4096, 8192, 10000}));
}

// The store's replacement under the recording layer: at every point of the trace, a power
// cut leaves the entry missing (before its first write was durable), old or new, and never
// anything else; the unflushed replacement beside it can come back empty.
TEST(PowerCuts, TheStoresAtomicReplacementSurvivesEveryPowerCut) {
  calverin::testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path trace = dir.path() / "trace";
  fs::create_directories(root);
  {
    calverin::testing::Child child({fs::read_symlink("/proc/self/exe").string(), "--replace", root.string()},
                                   dir.path() / "child.log",
                                   {{"LD_PRELOAD", CALVERIN_FS_RECORDER},
                                    {"CALVERIN_FSREC_ROOT", root.string()},
                                    {"CALVERIN_FSREC_TRACE", trace.string()},
                                    {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(child.Wait(60s), 0) << calverin::testing::ReadFile(dir.path() / "child.log");
  }
  auto records = ReadTrace(trace);
  ASSERT_TRUE(records) << records.error().Message();
  const PowerCuts cuts(std::move(*records));
  std::set<std::string> entry, naive;
  for (size_t k = 0; k <= cuts.size(); ++k) {
    for (const State& state : cuts.States(k, 1000)) {
      auto e = state.disk.find("entry.bin");
      entry.insert(e == state.disk.end() ? "-" : std::string(e->second.content()));
      auto n = state.disk.find("naive.bin");
      naive.insert(n == state.disk.end() ? "-" : std::string(n->second.content()));
    }
  }
  EXPECT_EQ(entry, (std::set<std::string>{"-", "old entry", "new entry"}));
  EXPECT_TRUE(naive.contains("new naive")) << "the layer did not record the writes";
  EXPECT_TRUE(naive.contains("")) << "the model never showed an unflushed replacement without its data";
}

}  // namespace
}  // namespace calverin::e2e::crash

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--replace") {
    namespace fs = std::filesystem;
    const fs::path root = argv[2];
    for (const char* text : {"old entry", "new entry"}) {
      if (auto written = calverin::storage::AtomicWrite(root / "entry.bin", text, 0600); !written) {
        std::fprintf(stderr, "%s\n", written.error().Message().c_str());
        return 1;
      }
    }
    // A replacement without a single flush.
    for (const char* text : {"old naive", "new naive"}) {
      const fs::path temp = root / ".naive";
      std::ofstream(temp, std::ios::binary) << text;
      fs::rename(temp, root / "naive.bin");
    }
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
