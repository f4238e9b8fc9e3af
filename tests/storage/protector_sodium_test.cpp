/*
 * Exercises the key-file protector, which seals data with a 32-byte key kept in a file and made on
 * first use. Data sealed by one protector can be opened by another only if both read the same key
 * file, so the tests build fresh protectors to imitate restarts, other machines and competing
 * processes. They also cover damaged data, damaged or exposed keys, and the modes of the files a
 * store writes through such a protector.
 */
#include "storage/protector_sodium.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/fake_logger.h"
#include "storage/machine_protector.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace calverin::storage {

// Defined outside the unnamed namespace so that other test files can link to it through the shared
// header. Calls with the same scratch directory name the same key file, so their protectors can
// open each other's data.
std::shared_ptr<Protector> testing::MachineProtectorForTest(const std::filesystem::path& scratch) {
  return NewKeyFileProtector(scratch / "keys" / "print-agent.key");
}

namespace {

namespace fs = std::filesystem;
using calverin::testing::TempDir;

using calverin::testing::ReadFile;

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a stray
// special bit also fails a comparison with 0600.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SodiumProtectorTest, RoundTripAndFormat) {
  TempDir tmp;
  const fs::path key = tmp.path() / "etc" / "calverin" / "print-agent.key";
  auto p = NewKeyFileProtector(key);
  const std::string plain = R"({"agent_id":1,"agent_token":"t"})";
  auto sealed = p->Protect(plain);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  // The sealed form is a 4-byte prefix, a 24-byte nonce, the ciphertext as long as the plaintext,
  // and a 16-byte tag. The 32 bytes of JSON here become 76.
  EXPECT_EQ(sealed->size(), 4 + 24 + plain.size() + 16);
  EXPECT_EQ(sealed->substr(0, 4), std::string("CVP\x01", 4));
  EXPECT_EQ(sealed->find("agent_token"), std::string::npos);
  EXPECT_NE(p->Protect(plain).value(), *sealed) << "a fresh nonce every time";
  EXPECT_EQ(p->Unprotect(*sealed).value(), plain);

  // The key was made on first use, owner-only, and a new protector (a restart) reads it.
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(Mode(key), 0600u);
  EXPECT_EQ(Mode(key.parent_path()), 0700u);
  EXPECT_EQ(NewKeyFileProtector(key)->Unprotect(*sealed).value(), plain);
  // Counting the directory entries catches any leftover from creating the key, whatever its name.
  std::vector<fs::path> left(fs::directory_iterator(key.parent_path()), fs::directory_iterator{});
  EXPECT_EQ(left.size(), 1u) << "no temporary key file is left";
}

TEST(SodiumProtectorTest, EmptyInputFailsLikeDpapi) {
  TempDir tmp;
  auto p = NewKeyFileProtector(tmp.path() / "k" / "key");
  EXPECT_EQ(p->Protect("").error().Message(), "empty DPAPI input");
  EXPECT_EQ(p->Unprotect("").error().Message(), "empty DPAPI input");
}

TEST(SodiumProtectorTest, ForeignTruncatedAndDamagedData) {
  TempDir tmp;
  auto here = NewKeyFileProtector(tmp.path() / "here" / "key");
  auto elsewhere = NewKeyFileProtector(tmp.path() / "elsewhere" / "key");
  // The plaintext is 13 bytes, so the sealed string is 4 + 24 + 13 + 16 = 57 bytes. The nonce
  // covers offsets 4 to 27, which puts offset 10 inside it and offset 30 past it.
  const std::string sealed = here->Protect("journal entry").value();
  auto flipped = [&](size_t at) {
    std::string s = sealed;
    s[at] ^= 0x01;
    return s;
  };
  struct Case {
    const char* name;
    std::string data;
    const char* error;
  };
  // The cases pin the order of the checks. Cut by one byte, the data still exceeds the 44 bytes of
  // overhead, so it fails in decryption and not as truncated. The garbage is only 14 bytes yet is
  // reported as an unknown format, so the prefix is judged before the full length.
  const Case cases[] = {
      {"another machine", elsewhere->Protect("journal entry").value(),
       "protected data cannot be decrypted with this machine's key"},
      {"nonce damaged", flipped(10), "protected data cannot be decrypted with this machine's key"},
      {"ciphertext damaged", flipped(30), "protected data cannot be decrypted with this machine's key"},
      {"tag damaged", flipped(sealed.size() - 1),
       "protected data cannot be decrypted with this machine's key"},
      {"truncated to the header", sealed.substr(0, 20), "protected data is truncated"},
      {"truncated by one byte", sealed.substr(0, sealed.size() - 1),
       "protected data cannot be decrypted with this machine's key"},
      {"short prefix", sealed.substr(0, 2), "protected data is truncated"},
      {"other version", [&] {
         std::string s = sealed;
         // The fourth byte of the prefix is the format version. The rest stays valid, so the error
         // must come from the version check.
         s[3] = 2;
         return s;
       }(),
       "protected data has unsupported format version 2"},
      {"garbage", "{\"agent_id\":1}", "protected data has an unknown format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plain = here->Unprotect(c.data);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().Message(), c.error);
  }
}

TEST(SodiumProtectorTest, ADamagedKeyIsAnErrorAndIsNeverReplaced) {
  TempDir tmp;
  const fs::path key = tmp.path() / "k" / "key";
  fs::create_directories(key.parent_path());
  std::ofstream(key) << "short";
  auto p = NewKeyFileProtector(key);
  auto sealed = p->Protect("x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(),
            "machine key " + key.string() + " is damaged: 5 bytes instead of 32");
  // The file must be left alone: a new key written over it could not open anything sealed under
  // the old one.
  EXPECT_EQ(ReadFile(key), "short");
}

// A key others may read is made owner-only again, with a warning; it stays the same key.
TEST(SodiumProtectorTest, KeyReadableByOthersIsTightenedWithAWarning) {
  TempDir tmp;
  const fs::path key = tmp.path() / "k" / "key";
  // This call also creates the key file, which the next step then opens up to other users.
  auto sealed = NewKeyFileProtector(key)->Protect("secret");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);

  auto logger = std::make_shared<calverin::testing::FakeLogger>();
  auto p = NewKeyFileProtector(key, logger);
  // Opening the old data proves that the key was kept, and the mode check that follows proves that
  // the file was tightened.
  EXPECT_EQ(p->Unprotect(*sealed).value(), "secret");
  EXPECT_EQ(Mode(key), 0600u);
  const auto warned = logger->Find(LogLevel::kWarn, "tighten machine key permissions");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].attrs, (std::map<std::string, std::string>{{"diagnostic", key.string() + " had mode 0644"}}));

  // An owner-only key says nothing.
  auto quiet = std::make_shared<calverin::testing::FakeLogger>();
  // The first protector already set the mode to 0600, so a later one finds nothing to report.
  EXPECT_TRUE(NewKeyFileProtector(key, quiet)->Unprotect(*sealed));
  EXPECT_TRUE(quiet->Find(LogLevel::kWarn, "tighten machine key permissions").empty());
}

TEST(SodiumProtectorTest, KeyThatCannotBeCreatedIsAnError) {
  TempDir tmp;
  // A plain file sits where the key's parent directory would go, so neither the directory nor the
  // key can be made.
  std::ofstream(tmp.path() / "file") << "x";
  auto sealed = NewKeyFileProtector(tmp.path() / "file" / "key")->Protect("x");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(SystemCode(sealed.error()).has_value()) << sealed.error().Message();
}

TEST(SodiumProtectorTest, RacingFirstUsersAgreeOnOneKey) {
  TempDir tmp;
  const fs::path key = tmp.path() / "race" / "key";
  constexpr int kThreads = 8;
  // Each thread writes only to its own index, so the vectors need no lock. They are read after the
  // inner block ends, where the jthread destructors have joined every thread.
  std::vector<std::string> sealed(kThreads);
  std::vector<std::string> errors(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        // Separate protectors, like separate processes: no shared in-memory key.
        auto r = NewKeyFileProtector(key)->Protect("entry " + std::to_string(i));
        if (r) sealed[i] = *r; else errors[i] = r.error().Message();
      });
    }
  }
  // One reader holding the key that ended up on disk must open all eight entries. Had a thread
  // sealed with a key that lost the race, its entry would fail here.
  auto reader = NewKeyFileProtector(key);
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(errors[i], "");
    auto plain = reader->Unprotect(sealed[i]);
    ASSERT_TRUE(plain) << i << ": " << plain.error().Message();
    EXPECT_EQ(*plain, "entry " + std::to_string(i));
  }
}

TEST(SodiumProtectorTest, ProtectedStoreFilesAreOwnerOnly) {
  TempDir tmp;
  const Paths paths = PathsUnder(tmp.path() / "pd");
  Store store(paths, testing::MachineProtectorForTest(tmp.path()));
  // With an empty mask no permission bits are removed, so the modes below are the ones the store
  // itself asked for. The mask is restored before the assertions, which may return early.
  const mode_t old = ::umask(0);
  model::JournalEntry e;
  e.job.id = 3;
  e.printerID = 1;
  auto put = store.PutJournal(e);
  auto saved = store.SaveCredentials({.agentID = 1, .agentToken = "t", .restaurantID = 1, .agentName = ""});
  ::umask(old);
  ASSERT_TRUE(put) << put.error().Message();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(Mode(paths.journal / "3.bin"), 0600u);
  EXPECT_EQ(Mode(paths.credentials), 0600u);
  // Ensure is not called in this test, so the journal directory is made by the store, readable by
  // others although the entries in it are not.
  EXPECT_EQ(Mode(paths.journal), 0755u);
}

}  // namespace
}  // namespace calverin::storage
