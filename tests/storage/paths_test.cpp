/*
 * Checks the path rules that hold on both platforms, using real temporary directories. Paths are
 * first computed from a base directory, either given directly or found through an environment
 * lookup, and nothing is created until Ensure is called with the result. Ensure makes the
 * directories but not the files, can be repeated, and stops at the first one it cannot make.
 */
#include "storage/paths.h"
#include "core/file_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;
using calverin::testing::TempDir;

TEST(PathsTest, LayoutUnderRoot) {
  TempDir tmp;
  const Paths p = PathsUnder(tmp.path());
  const fs::path root = (tmp.path() / "Calverin" / "PrintAgent").lexically_normal();
  EXPECT_EQ(p.root, root);
  EXPECT_EQ(p.credentials, root / "credentials.bin");
  EXPECT_EQ(p.mappings, root / "usb-mappings.bin");
  EXPECT_EQ(p.journal, root / "journal");
  EXPECT_EQ(p.logs, root / "logs");
  EXPECT_EQ(p.updates, root / "updates");
}

TEST(PathsTest, DefaultPathsReadsProgramDataThroughTheLookup) {
  TempDir tmp;
  // Records the name the code under test asks for, since the lookup would answer any name with the
  // same directory.
  std::string asked;
  auto paths = DefaultPaths([&](std::string_view name) -> std::optional<std::string> {
    asked = std::string(name);
    return PathToUtf8(tmp.path());
  });
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(asked, "ProgramData");
  EXPECT_EQ(*paths, PathsUnder(tmp.path()));
  EXPECT_FALSE(fs::exists(paths->root)) << "resolving must not touch the disk";
}

TEST(PathsTest, EnsureCreatesTheDirectoriesAndIsRepeatable) {
  TempDir tmp;
  const Paths p = PathsUnder(tmp.path() / "deep" / "ProgramData");
  ASSERT_TRUE(Ensure(p));
  for (const auto& dir : {p.root, p.journal, p.logs, p.updates}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  // The four bytes of "kept" must survive the second Ensure, which shows that an existing
  // directory is accepted as it is and not emptied or made anew.
  std::ofstream(p.journal / "5.bin") << "kept";
  ASSERT_TRUE(Ensure(p));
  EXPECT_EQ(fs::file_size(p.journal / "5.bin"), 4u);
  EXPECT_FALSE(fs::exists(p.credentials));
  EXPECT_FALSE(fs::exists(p.mappings));
}

TEST(PathsTest, EnsureStopsAtTheFirstFailure) {
  TempDir tmp;
  const Paths p = PathsUnder(tmp.path());
  fs::create_directories(p.root);
  // Blocking logs puts the failure in the middle of the order journal, logs, updates, so both the
  // part before it and the part after it can be checked.
  std::ofstream(p.logs) << "a file where the logs directory belongs";

  auto status = Ensure(p);
  ASSERT_FALSE(status);
  EXPECT_TRUE(SystemCode(status.error()).has_value()) << status.error().Message();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // text after the colon is left open.
  EXPECT_EQ(status.error().Message().rfind("mkdir " + PathToUtf8(p.logs) + ": ", 0), 0u)
      << status.error().Message();
  EXPECT_TRUE(fs::is_directory(p.journal)) << "directories made before the failure stay";
  EXPECT_FALSE(fs::exists(p.updates)) << "nothing after the failure is attempted";
}

TEST(PathsTest, MakeDirsReportsAFileInThePathOfAParent) {
  TempDir tmp;
  std::ofstream(tmp.path() / "plain") << "x";
  auto status = MakeDirs(tmp.path() / "plain" / "below" / "deeper");
  ASSERT_FALSE(status);
  EXPECT_TRUE(SystemCode(status.error()).has_value()) << status.error().Message();
}

}  // namespace
}  // namespace calverin::storage
