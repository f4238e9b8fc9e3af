// The Windows rules of the data directory: ProgramData is required, and joins use the
// Windows separator with the usual lexical clean-up.
#include <windows.h>

#include <gtest/gtest.h>

#include "storage/paths.h"
#include "core/file_io.h"
#include "support/temp_dir.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;

// Every name gets the same answer, so a case controls only the value and whether it is set.
EnvLookup Env(std::optional<std::string> programData) {
  return [programData](std::string_view) { return programData; };
}

TEST(PathsWindowsTest, MissingProgramDataIsAnError) {
  // Unset and empty are the same error here, with no default directory to fall back on as there is
  // on Linux.
  for (const auto& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto paths = DefaultPaths(Env(value));
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().Message(), "ProgramData is not configured");
  }
}

TEST(PathsWindowsTest, ProgramDataRules) {
  struct Case {
    const char* programData;
    const char* root;
  };
  // The third case drops the doubled separator and the dot, then x\.. cancels, leaving
  // C:\ProgramData. Forward slashes come out as backslashes. The last literal is split after \xa9
  // because the e that follows is a hex digit and would otherwise be read as part of the escape.
  const Case cases[] = {
      {"C:\\ProgramData", "C:\\ProgramData\\Calverin\\PrintAgent"},
      {"C:\\ProgramData\\", "C:\\ProgramData\\Calverin\\PrintAgent"},
      {"C:\\\\ProgramData\\.\\x\\..", "C:\\ProgramData\\Calverin\\PrintAgent"},
      {"C:/ProgramData", "C:\\ProgramData\\Calverin\\PrintAgent"},
      {"D:\\Donn\xc3\xa9" "es", "D:\\Donn\xc3\xa9" "es\\Calverin\\PrintAgent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.programData);
    auto paths = DefaultPaths(Env(std::string(c.programData)));
    ASSERT_TRUE(paths) << paths.error().Message();
    const std::string root = c.root;
    EXPECT_EQ(PathToUtf8(paths->root), root);
    EXPECT_EQ(PathToUtf8(paths->credentials), root + "\\credentials.bin");
    EXPECT_EQ(PathToUtf8(paths->mappings), root + "\\usb-mappings.bin");
    EXPECT_EQ(PathToUtf8(paths->journal), root + "\\journal");
    EXPECT_EQ(PathToUtf8(paths->logs), root + "\\logs");
    EXPECT_EQ(PathToUtf8(paths->updates), root + "\\updates");
  }
}

TEST(PathsWindowsTest, ProcessEnvironmentIsRead) {
  // The value goes in as UTF-16 and is expected back as UTF-8, so U+00E9 becomes the two bytes C3
  // A9.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", L"C:\\Data\u00e9"));
  auto paths = DefaultPaths();
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(PathToUtf8(paths->root), "C:\\Data\xc3\xa9\\Calverin\\PrintAgent");
  // A null value removes the variable from the process, so the same call now takes the error path.
  ASSERT_TRUE(SetEnvironmentVariableW(L"ProgramData", nullptr));
  EXPECT_EQ(DefaultPaths().error().Message(), "ProgramData is not configured");
}

TEST(PathsWindowsTest, EnsureFailureCarriesTheWin32Code) {
  calverin::testing::TempDir tmp;
  const Paths p = PathsUnder(tmp.path());
  // CreateDirectoryW makes one level at a time, so Calverin has to exist before the root below it.
  ASSERT_TRUE(CreateDirectoryW((tmp.path() / "Calverin").c_str(), nullptr));
  ASSERT_TRUE(CreateDirectoryW(p.root.c_str(), nullptr));
  // A plain file takes the name of the logs directory. It is opened with no sharing, so the handle
  // is closed before Ensure runs, leaving the taken name as the only obstacle.
  HANDLE h = CreateFileW(p.logs.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  auto status = Ensure(p);
  ASSERT_FALSE(status);
  EXPECT_EQ(SystemCode(status.error()), ERROR_ALREADY_EXISTS);
}

}  // namespace
}  // namespace calverin::storage
