// The store over the platform's real protector: what a damaged, truncated or foreign file in
// the journal looks like to the engine.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "storage/machine_protector.h"
#include "storage/store.h"
#include "support/temp_dir.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;
using calverin::testing::TempDir;

using calverin::testing::ReadFile;

// Binary mode keeps the bytes exact, with no newline translation on Windows, and trunc drops
// whatever the file held before.
void WriteRaw(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(StoreMachineTest, JournalAndCredentialsRoundTrip) {
  TempDir tmp;
  const Paths paths = PathsUnder(tmp.path() / "pd");
  ASSERT_TRUE(Ensure(paths));
  Store store(paths, testing::MachineProtectorForTest(tmp.path() / "key"));

  model::JournalEntry e;
  e.job.id = 42;
  e.job.payloadJSON = R"({"document":{"blocks":[{"type":"text","text":"Café"}]}})";
  e.state = "printing";
  e.printerID = 3;
  // The 5 ns take part in the whole-entry comparison below, so losing fractional seconds on the
  // way to disk would fail the test.
  e.updatedAt = Time{std::chrono::seconds(1797238800)} + std::chrono::nanoseconds(5);
  ASSERT_TRUE(store.PutJournal(e));
  EXPECT_EQ(ReadFile(paths.journal / "42.bin").find("printing"), std::string::npos)
      << "the file is not plain text";
  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0), e);

  const model::Credentials c{.agentID = 1, .agentToken = "secret", .restaurantID = 2, .agentName = "Bar"};
  ASSERT_TRUE(store.SaveCredentials(c));
  EXPECT_EQ(ReadFile(paths.credentials).find("secret"), std::string::npos);
  EXPECT_EQ(store.LoadCredentials().value(), c);
}

// A damaged entry is set aside by name; the good one is still listed.
TEST(StoreMachineTest, BadJournalFilesAreSetAsideByName) {
  TempDir tmp;
  const Paths paths = PathsUnder(tmp.path() / "pd");
  ASSERT_TRUE(Ensure(paths));
  Store store(paths, testing::MachineProtectorForTest(tmp.path() / "key"));
  model::JournalEntry e;
  e.job.id = 42;
  e.state = "claimed";
  e.printerID = 3;
  ASSERT_TRUE(store.PutJournal(e));
  // The damaged cases are derived from a file the protector really sealed, so they differ from a
  // valid one only in the stated way.
  const std::string good = ReadFile(paths.journal / "42.bin");

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"truncated", good.substr(0, good.size() / 2)},
      {"one byte changed", [&] {
         std::string s = good;
         // Flips a single bit near the end and keeps the length, so only a check of the content
         // itself can notice the damage.
         s[s.size() - 5] ^= 0x20;
         return s;
       }()},
      {"garbage", "this was never protected on any machine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(paths.journal / "9.bin", c.bytes);
    auto list = store.ListJournal();
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), 2u);
    // The contents cannot be read, so the job id 9 can only come from the file name.
    EXPECT_EQ(list->at(0).job.id, 9u);
    EXPECT_EQ(list->at(0).state, "unreadable");
    EXPECT_EQ(list->at(0).readError.rfind("read journal 9.bin: ", 0), 0u) << list->at(0).readError;
    EXPECT_EQ(list->at(1), e);
    // Without this, the 9.bin set aside in one round would be listed again in the next, giving
    // three entries instead of two.
    fs::remove_all(store.quarantineDir());
  }

  // Empty input has one fixed message, so the whole text is compared; the reasons in the cases
  // above vary with the platform's protector and only their prefix is checked.
  WriteRaw(paths.journal / "9.bin", "");
  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->at(0).readError, "read journal 9.bin: empty DPAPI input");

  // Three bytes of a sealed file stand for damaged credentials. They must give an error other than
  // ErrNotConfigured, or damage would look like an agent that was never paired.
  WriteRaw(paths.credentials, good.substr(0, 3));
  auto creds = store.LoadCredentials();
  ASSERT_FALSE(creds);
  EXPECT_FALSE(Is(creds.error(), ErrNotConfigured())) << creds.error().Message();
}

}  // namespace
}  // namespace calverin::storage
