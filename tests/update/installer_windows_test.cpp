// The Windows side of the updater's steps: the system's own programs, packages held against
// replacement between their check and their installation, and Windows' own signature check
// of files without a valid signature (signed packages: tests/packaging/authenticode_wine.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"
#include "update/installer.h"

namespace calverin::update {
namespace {

namespace fs = std::filesystem;

TEST(SystemPrograms, OnlyFromTheSystemDirectory) {
  wchar_t system[MAX_PATH];
  // The returned length leaves out the terminating null, so the string below takes exactly n
  // characters; zero means the call failed.
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  ASSERT_GT(n, 0u);
  const fs::path dir(std::wstring(system, n));
  EXPECT_EQ(*SystemPrograms().Locate(SystemProgram::kMsiexec), dir / L"msiexec.exe");
  EXPECT_EQ(*SystemPrograms().Locate(SystemProgram::kServiceControl), dir / L"sc.exe");
}

// A file without a valid signature is an answer, not an error: the Result holds a value in all
// three cases, the missing file included. An error is left for a check that did not finish, as
// with the cancelled context at the end.
TEST(SystemSignatures, FilesWithoutAValidSignatureAreNeverValid) {
  testing::TempDir tmp;
  const fs::path garbage = tmp.path() / "calverin-print-agent-windows-v0.1.0.6.msi";
  std::ofstream(garbage, std::ios::binary) << "not a package";
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  struct Case {
    const char* name;
    fs::path file;
    SignatureOutcome outcome;
  } cases[] = {
      {"not a package at all", garbage, SignatureOutcome::kUnsigned},
      {"an unsigned program (this test)", fs::path(self), SignatureOutcome::kUnsigned},
      {"no such file", tmp.path() / "missing.msi", SignatureOutcome::kNotValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = SystemSignatures().Check(Context::Background(), c.file);
    ASSERT_TRUE(check) << check.error().Message();
    EXPECT_EQ(check->outcome, c.outcome);
    EXPECT_EQ(check->signer, "");
    ASSERT_TRUE(check->reason.has_value());
    EXPECT_TRUE(SystemCode(*check->reason).has_value()) << check->reason->Message();
  }
  // Through the installer: the Part's text, and Windows' reason behind it.
  auto verified = Installer().VerifyAuthenticode(Context::Background(), garbage, "Calverin");
  ASSERT_FALSE(verified);
  EXPECT_EQ(verified.error().Message(), "installer Authenticode signature is not valid");

  // Cancelled before the call, so timing plays no part: the garbage file that got a verdict above
  // must now give an error, not kUnsigned.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = SystemSignatures().Check(ctx, garbage);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCancelled(cancelled.error()));
}

TEST(PackageHold, OthersMayReadButNotReplaceRenameOrDelete) {
  testing::TempDir tmp;
  const fs::path package = tmp.path() / "new.msi";
  std::ofstream(package) << "package";
  {
    // The hold lasts until this block's closing brace. The deletion refused inside must succeed
    // right after it, which shows that the hold was what blocked it.
    auto hold = PackageHold::Take(package);
    ASSERT_TRUE(hold) << hold.error().Message();
    // This open shares reads only, so it would also fail if the hold had asked for write or delete
    // access.
    const HANDLE reader = CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    // Close the reader before the next steps: its own share mode would refuse the writer, the
    // rename and the deletion even without a hold.
    CloseHandle(reader);
    const HANDLE writer = CreateFileW(package.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(MoveFileExW(package.c_str(), (tmp.path() / "moved.msi").c_str(), 0));
    EXPECT_FALSE(DeleteFileW(package.c_str()));
  }
  EXPECT_TRUE(DeleteFileW(package.c_str()));
}

}  // namespace
}  // namespace calverin::update
