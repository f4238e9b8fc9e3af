// The Linux rules of the data directory: /var/lib stands in for ProgramData, and the
// directories are readable by others whatever the umask.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "storage/paths.h"
#include "support/temp_dir.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;

// Whatever variable name is asked for, the lookup gives the same answer. An empty optional stands
// for an unset variable, which is a different input from one set to an empty string.
EnvLookup Env(std::optional<std::string> programData) {
  return [programData](std::string_view) { return programData; };
}

TEST(PathsPosixTest, ProgramDataRules) {
  struct Case {
    const char* name;
    std::optional<std::string> programData;
    const char* root;
  };
  // Unset and empty both fall back to /var/lib. The last case cleans the path lexically: in
  // /srv//x/./y/../data the doubled slash collapses, the dot drops out and y/.. cancels, leaving
  // /srv/x/data.
  const Case cases[] = {
      {"unset", std::nullopt, "/var/lib/Calverin/PrintAgent"},
      {"empty", std::string(), "/var/lib/Calverin/PrintAgent"},
      {"plain", std::string("/srv/data"), "/srv/data/Calverin/PrintAgent"},
      {"trailing separator", std::string("/srv/data/"), "/srv/data/Calverin/PrintAgent"},
      {"doubled separators, dot and dot-dot", std::string("/srv//x/./y/../data"),
       "/srv/x/data/Calverin/PrintAgent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paths = DefaultPaths(Env(c.programData));
    ASSERT_TRUE(paths) << paths.error().Message();
    EXPECT_EQ(paths->root.string(), c.root);
    EXPECT_EQ(paths->credentials.string(), std::string(c.root) + "/credentials.bin");
    EXPECT_EQ(paths->mappings.string(), std::string(c.root) + "/usb-mappings.bin");
    EXPECT_EQ(paths->journal.string(), std::string(c.root) + "/journal");
    EXPECT_EQ(paths->logs.string(), std::string(c.root) + "/logs");
    EXPECT_EQ(paths->updates.string(), std::string(c.root) + "/updates");
  }
}

TEST(PathsPosixTest, DirectoriesAreReadableByOthersDespiteTheUmask) {
  calverin::testing::TempDir tmp;
  const Paths p = PathsUnder(tmp.path() / "pd");
  // With umask 077 a plain mkdir with mode 0755 would give 0700, so the check below passes only if
  // Ensure gets past the mask. The mask belongs to the whole process and ASSERT_TRUE returns
  // early, so it is put back before the first assertion.
  const mode_t old = ::umask(077);
  auto status = Ensure(p);
  ::umask(old);
  ASSERT_TRUE(status) << status.error().Message();
  // The list includes pd, the parent that Ensure had to make on the way to the root.
  for (const auto& dir : {tmp.path() / "pd", p.root, p.journal, p.logs, p.updates}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
  }
}

TEST(PathsPosixTest, EnsureFailureCarriesErrno) {
  calverin::testing::TempDir tmp;
  const Paths p = PathsUnder(tmp.path());
  fs::create_directories(p.root);
  std::FILE* f = std::fopen(p.logs.c_str(), "w");
  std::fclose(f);
  auto status = Ensure(p);
  ASSERT_FALSE(status);
  EXPECT_EQ(SystemCode(status.error()), ENOTDIR);
}

}  // namespace
}  // namespace calverin::storage
