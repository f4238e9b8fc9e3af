// The Windows side of the updater's steps: the system's own programs, and packages held
// against replacement between their check and their installation.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "update/installer.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

// Compares located programs with paths built from the system directory that Windows itself
// reports, so a copy found through PATH or the working directory would fail the test.
TEST(SystemPrograms, OnlyFromTheSystemDirectory) {
  wchar_t system[MAX_PATH];
  // On success the returned length leaves out the terminating null, so n is the exact number of
  // characters to take; zero means the call failed.
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const fs::path dir(std::wstring(system, n));
  EXPECT_EQ(*SystemPrograms().Locate(SystemProgram::kMsiexec), dir / L"msiexec.exe");
  EXPECT_EQ(*SystemPrograms().Locate(SystemProgram::kServiceControl), dir / L"sc.exe");
  EXPECT_EQ(*SystemPrograms().Locate(SystemProgram::kPowerShell),
            dir / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe");
}

TEST(PackageHold, OthersMayReadButNotReplaceRenameOrDelete) {
  testing::TempDir tmp;
  const fs::path package = tmp.path() / "new.msi";
  std::ofstream(package) << "package";
  {
    auto hold = PackageHold::Take(package);
    ASSERT_TRUE(hold) << hold.error().Message();
    // Share modes are checked both ways: this reader shares reading only, so it opens only if the
    // hold has no write or delete access itself.
    const HANDLE reader = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    CloseHandle(reader);
    // The writer offers every share mode, so a refusal comes from what the hold does not share.
    const HANDLE writer = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileExW(package.c_str(), (tmp.path() / "moved.msi").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(package.c_str()));
  }
  // The hold ended with the block above.
  EXPECT_TRUE(DeleteFileW(package.c_str()));
}

}  // namespace
}  // namespace calverin::update
