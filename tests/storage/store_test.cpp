/*
 * Exercises the store over a fake protector, whose seal is predictable enough for tests to forge
 * files and compare the plain JSON inside. The fixture gives each test a fresh directory, and the
 * cases go through the public calls while planting or reading files behind the store's back.
 * Failures are injected in two places: a flag on the shared protector, and FileSteps subclasses
 * handed to a second store on the same paths. The threaded tests collect faults under a mutex and
 * join their threads before judging the result.
 */
#include "storage/store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "fakes/fake_protector.h"
#include "support/temp_dir.h"

namespace calverin::storage {
namespace {

namespace fs = std::filesystem;
using calverin::testing::FakeProtector;
using calverin::testing::TempDir;
using namespace std::chrono_literals;

// Creates the parent first because one test plants a file in the quarantine directory before any
// listing has made it.
void WriteRaw(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using calverin::testing::ReadFile;

model::Credentials SomeCredentials() {
  // The agent id is 2^64 - 1, the largest uint64_t. A codec that passed it through a double would
  // round it to 18446744073709551616, and one using signed integers could not hold it.
  return {.agentID = 18446744073709551615ull, .agentToken = "tok-1", .restaurantID = 7,
          .agentName = "Front desk"};
}

// The result depends on the arguments alone, so a second call with the same ones serves as the
// expected value in comparisons.
model::JournalEntry Entry(uint64_t jobID, std::string_view state, Time updatedAt) {
  model::JournalEntry e;
  e.job.id = jobID;
  e.job.printerID = 3;
  e.job.printJobNo = "PJ-" + std::to_string(jobID);
  e.job.payloadJSON = R"({"document":{"kind":"receipt"}})";
  e.state = std::string(state);
  e.printerID = 3;
  e.updatedAt = updatedAt;
  return e;
}

const Time kT0 = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}} + 9h;

// The members build on each other in declaration order: paths needs tmp, and store needs paths and
// protector. Destruction runs in reverse, so the directory is removed last. The test keeps its own
// pointer to the protector in order to change its behaviour while the store is using it.
class StoreTest : public ::testing::Test {
 protected:
  TempDir tmp;
  Paths paths = PathsUnder(tmp.path());
  std::shared_ptr<FakeProtector> protector = std::make_shared<FakeProtector>();
  Store store{paths, protector};

  void SetUp() override { ASSERT_TRUE(Ensure(paths)); }
};

TEST_F(StoreTest, CredentialsRoundTripThroughTheProtector) {
  ASSERT_TRUE(store.SaveCredentials(SomeCredentials()));
  EXPECT_EQ(ReadFile(paths.credentials).rfind(FakeProtector::kPrefix, 0), 0u)
      << "the file holds protected bytes only";
  auto loaded = store.LoadCredentials();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(*loaded, SomeCredentials());
  // Comparing the literal JSON pins the field names, their order and the full 20-digit id, which a
  // round trip alone would not show.
  EXPECT_EQ(FakeProtector().Unprotect(ReadFile(paths.credentials)).value(),
            R"({"agent_id":18446744073709551615,"agent_token":"tok-1","restaurant_id":7,)"
            R"("agent_name":"Front desk"})");
}

TEST_F(StoreTest, InvalidCredentialsAreRefusedAndNothingIsWritten) {
  // Each candidate breaks one rule only, a zero agent id or an empty token, so either is enough
  // for a refusal. The empty agent name is not what is being tested.
  for (const auto& c : {model::Credentials{.agentID = 0, .agentToken = "t", .restaurantID = 1, .agentName = ""},
                        model::Credentials{.agentID = 5, .agentToken = "", .restaurantID = 1, .agentName = ""}}) {
    auto status = store.SaveCredentials(c);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "invalid agent credentials");
    EXPECT_FALSE(fs::exists(paths.credentials));
  }
}

TEST_F(StoreTest, NotConfiguredCases) {
  struct Case {
    const char* name;
    std::optional<std::string> json;  // nullopt: no file at all
  };
  // The last three files unseal and parse without trouble but name no usable agent, which counts
  // the same as having no file.
  const Case cases[] = {
      {"no file", std::nullopt},
      {"agent id 0", R"({"agent_id":0,"agent_token":"t","restaurant_id":1})"},
      {"empty token", R"({"agent_id":9,"agent_token":"","restaurant_id":1})"},
      {"null record", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a missing file is not an error, so this also works in the first round; afterwards
    // no case sees the file of the one before.
    fs::remove(paths.credentials);
    if (c.json) WriteRaw(paths.credentials, FakeProtector::Sealed(*c.json));
    auto loaded = store.LoadCredentials();
    ASSERT_FALSE(loaded);
    // Both the storage error and the model error must match, so a caller can test for either of
    // them.
    EXPECT_TRUE(Is(loaded.error(), ErrNotConfigured()));
    EXPECT_TRUE(Is(loaded.error(), model::ErrNotConfigured()));
    EXPECT_EQ(loaded.error().Message(), "print agent is not configured");
  }
}

TEST_F(StoreTest, UnreadableCredentialsAreNotMistakenForUnpaired) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // A null error means the wording belongs to the JSON decoder and is not compared; the case then
  // only requires that the failure is not ErrNotConfigured.
  const Case cases[] = {
      {"empty file", "", "empty DPAPI input"},
      {"another machine", "garbage from elsewhere", "fake unprotect: not sealed here"},
      {"damaged JSON", FakeProtector::Sealed(R"({"agent_id":"x")"), nullptr},
      {"wrong type", FakeProtector::Sealed(R"({"agent_id":"seven","agent_token":"t"})"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteRaw(paths.credentials, c.bytes);
    auto loaded = store.LoadCredentials();
    ASSERT_FALSE(loaded);
    EXPECT_FALSE(Is(loaded.error(), ErrNotConfigured())) << loaded.error().Message();
    if (c.error) {
      EXPECT_EQ(loaded.error().Message(), c.error);
    }
  }
}

TEST_F(StoreTest, ClearCredentials) {
  ASSERT_TRUE(store.SaveCredentials(SomeCredentials()));
  ASSERT_TRUE(store.ClearCredentials());
  EXPECT_FALSE(fs::exists(paths.credentials));
  EXPECT_TRUE(Is(store.LoadCredentials().error(), ErrNotConfigured()));
  EXPECT_TRUE(store.ClearCredentials()) << "a missing file is success";
}

TEST_F(StoreTest, Mappings) {
  // No mappings file exists yet, and that reads as an empty list rather than as an error.
  auto none = store.LoadMappings();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  const std::vector<model::USBMapping> two = {
      {.printerID = 4, .queueName = "Kitchen \"USB\"", .updatedAt = "2026-12-14T09:00:00Z"},
      {.printerID = 9, .queueName = "Bar", .updatedAt = "2026-12-14T10:00:00Z"}};
  ASSERT_TRUE(store.SaveMappings(two));
  EXPECT_EQ(store.LoadMappings().value(), two);

  ASSERT_TRUE(store.SaveMappings({}));
  // An empty list is stored as JSON null, so loading has to accept null as a list without
  // elements.
  EXPECT_EQ(FakeProtector().Unprotect(ReadFile(paths.mappings)).value(), "null");
  EXPECT_TRUE(store.LoadMappings().value().empty());

  WriteRaw(paths.mappings, FakeProtector::Sealed("{}"));
  EXPECT_FALSE(store.LoadMappings()) << "an object is not a list";
}

TEST_F(StoreTest, PutJournalValidatesAndReplaces) {
  // The second entry clears only its own printerID while job.printerID stays 3, so the check has
  // to look at the entry's field.
  for (const auto& bad : {Entry(0, "claimed", kT0), [] {
         auto e = Entry(5, "claimed", kT0);
         e.printerID = 0;
         return e;
       }()}) {
    auto status = store.PutJournal(bad);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "invalid journal entry");
  }
  EXPECT_TRUE(fs::is_empty(paths.journal));

  ASSERT_TRUE(store.PutJournal(Entry(5, "claimed", kT0)));
  // The same job id maps to the same file, so this write replaces 5.bin and the listing still
  // holds one entry.
  ASSERT_TRUE(store.PutJournal(Entry(5, "printing", kT0 + 1500ms)));
  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0], Entry(5, "printing", kT0 + 1500ms));
  EXPECT_TRUE(fs::exists(paths.journal / "5.bin"));

  ASSERT_TRUE(store.DeleteJournal(5));
  EXPECT_TRUE(store.ListJournal().value().empty());
  EXPECT_TRUE(store.DeleteJournal(5)) << "a missing entry is success";
}

TEST_F(StoreTest, ListJournalOrdersByUpdateTimeAndIgnoresOtherFiles) {
  // The update times run against the ids: job 5 at +2 s, job 17 at +1 s and job 100 at about +0.12
  // s, so the expected order is 100, 17, 5.
  ASSERT_TRUE(store.PutJournal(Entry(5, "printing", kT0 + 2s)));
  ASSERT_TRUE(store.PutJournal(Entry(17, "claimed", kT0 + 1s)));
  ASSERT_TRUE(store.PutJournal(Entry(100, "printed_pending_ack", kT0 + 123456789ns)));
  // None of these three is named as an entry: a temporary file, a text file and a directory. They
  // must neither show up in the list nor make it fail.
  WriteRaw(paths.journal / ".calverin-8142973321", "half-written leftover");
  WriteRaw(paths.journal / "notes.txt", "not an entry");
  fs::create_directories(paths.journal / "sub");

  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].job.id, 100u);
  EXPECT_EQ((*list)[0].updatedAt, kT0 + 123456789ns) << "fractional seconds survive";
  EXPECT_EQ((*list)[1].job.id, 17u);
  EXPECT_EQ((*list)[2].job.id, 5u);
}

// A damaged entry is moved aside and listed as unreadable; the others are listed as usual.
TEST_F(StoreTest, DamagedEntriesAreSetAsideAndListedAsUnreadable) {
  ASSERT_TRUE(store.PutJournal(Entry(5, "claimed", kT0)));
  // This one unseals and is valid JSON, but job is an array instead of an object, so it fails in
  // decoding and not in the protector.
  const std::string badJSON = FakeProtector::Sealed(R"({"job":[]})");
  WriteRaw(paths.journal / "9.bin", "");
  WriteRaw(paths.journal / "91.bin", "foreign bytes");
  WriteRaw(paths.journal / "92.bin", badJSON);
  // The quarantine lies beside the journal directory, not inside it, so files set aside are no
  // longer among the journal's own.
  const fs::path quarantine = paths.journal.parent_path() / "journal-quarantine";
  EXPECT_EQ(store.quarantineDir(), quarantine);

  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 4u);
  struct Want {
    uint64_t id;
    std::string readError;
  };
  const Want unreadable[] = {{9, "read journal 9.bin: empty DPAPI input"},
                             {91, "read journal 91.bin: fake unprotect: not sealed here"},
                             {92, "read journal 92.bin: "}};
  // The unreadable entries come before the readable job 5, here in the order 9, 91, 92.
  // rfind(text, 0) == 0 means "starts with", which lets the third case leave the decoder's wording
  // open.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*list)[i].job.id, unreadable[i].id);
    EXPECT_EQ((*list)[i].state, "unreadable");
    EXPECT_EQ((*list)[i].readError.rfind(unreadable[i].readError, 0), 0u) << (*list)[i].readError;
  }
  EXPECT_EQ((*list)[3], Entry(5, "claimed", kT0));
  EXPECT_EQ(ReadFile(quarantine / "91.bin"), "foreign bytes");
  EXPECT_EQ(ReadFile(quarantine / "92.bin"), badJSON);
  EXPECT_TRUE(fs::exists(quarantine / "9.bin"));
  // Only 5.bin is left in the journal.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.journal), fs::directory_iterator()), 1);

  // Later listings keep showing them, without the reason, until the operator removes them;
  // a later damaged entry of the same job does not replace the earlier one.
  WriteRaw(paths.journal / "91.bin", "more foreign bytes");
  list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  // Three set aside earlier, the second file for job 91, and the readable job 5 make five.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].readError, "");
  EXPECT_EQ((*list)[1].job.id, 91u);  // 91-2.bin, set aside just now
  EXPECT_EQ((*list)[1].readError, "read journal 91.bin: fake unprotect: not sealed here");
  EXPECT_EQ((*list)[2].job.id, 91u);
  EXPECT_EQ((*list)[2].readError, "");
  // The first damaged file keeps its name and its bytes; the later one gets the suffix -2, so
  // neither piece of evidence is lost.
  EXPECT_EQ(ReadFile(quarantine / "91.bin"), "foreign bytes");
  EXPECT_EQ(ReadFile(quarantine / "91-2.bin"), "more foreign bytes");
}

// A file that cannot be read at all may be a passing condition (no descriptors left):
// the listing fails as a whole and nothing is moved.
TEST_F(StoreTest, UnreadableFileFailsTheWholeListing) {
  ASSERT_TRUE(store.PutJournal(Entry(5, "claimed", kT0)));
  // A directory with an entry's name cannot be read as a file, even by root, for whom permission
  // bits would not cause a failure.
  fs::create_directories(paths.journal / "7.bin");
  auto list = store.ListJournal();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message().rfind("read journal 7.bin: ", 0), 0u) << list.error().Message();
  EXPECT_TRUE(fs::exists(paths.journal / "7.bin"));
  EXPECT_FALSE(fs::exists(store.quarantineDir()));
}

TEST_F(StoreTest, MissingJournalDirectoryHoldsNoEntries) {
  // SetUp has already created the directory, so it is taken away here to show that listing and
  // writing both cope without it.
  fs::remove_all(paths.journal);
  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_TRUE(list->empty());
  ASSERT_TRUE(store.PutJournal(Entry(5, "claimed", kT0))) << "the directory is made again";
  EXPECT_EQ(store.ListJournal().value().size(), 1u);
}

TEST_F(StoreTest, ProtectFailureWritesNothing) {
  ASSERT_TRUE(store.PutJournal(Entry(5, "claimed", kT0)));
  // The store shares this protector, so the flag acts on its next write. Protection fails before
  // 5.bin is replaced, and the entry must still say "claimed" afterwards.
  protector->failProtect = true;
  auto status = store.PutJournal(Entry(5, "printing", kT0 + 1s));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "fake protect failed");
  protector->failProtect = false;
  EXPECT_EQ(store.ListJournal().value().at(0).state, "claimed");
}

TEST_F(StoreTest, WriteFailureKeepsThePreviousEntry) {
  // Imitates a disk that fills up midway: three bytes reach the file, then the write fails. Those
  // bytes must land in a temporary file, because written straight into 5.bin they would destroy
  // the earlier entry.
  class FullDisk final : public FileSteps {
   public:
    Status write(File& file, std::string_view data) override {
      (void)file.WriteAll(data.substr(0, 3));
      return Err("write: no space left on device");
    }
  } fullDisk;
  ASSERT_TRUE(store.PutJournal(Entry(5, "claimed", kT0)));
  // A second store works on the same files with the failing steps, while the fixture's store keeps
  // the real ones and can read back what is left.
  Store failing(paths, protector, fullDisk);
  auto status = failing.PutJournal(Entry(5, "printing", kT0 + 1s));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "write: no space left on device");
  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->at(0).state, "claimed");
  std::vector<fs::path> files(fs::directory_iterator(paths.journal), fs::directory_iterator{});
  EXPECT_EQ(files.size(), 1u) << "no temporary file is left";
}

// Pairing asks first whether credentials could be kept: a full disk says no, and the
// probe leaves nothing behind either way.
TEST_F(StoreTest, CredentialsWritableCheckLeavesNothingBehind) {
  class FullDisk final : public FileSteps {
   public:
    Status write(File&, std::string_view) override { return Err("write: no space left on device"); }
  } fullDisk;
  // Counts the names in the credentials' directory, so a probe file left behind shows up whatever
  // it is called.
  const auto dirEntries = [&] {
    return std::distance(fs::directory_iterator(paths.credentials.parent_path()), fs::directory_iterator{});
  };
  const auto before = dirEntries();
  ASSERT_TRUE(store.CheckCredentialsWritable());
  EXPECT_EQ(dirEntries(), before);

  Store full(paths, protector, fullDisk);
  auto checked = full.CheckCredentialsWritable();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().Message(), "write: no space left on device");
  EXPECT_EQ(dirEntries(), before);
  // A probe that created the credentials file itself would change what LoadCredentials reports for
  // an unpaired agent.
  EXPECT_FALSE(fs::exists(paths.credentials));
}

TEST_F(StoreTest, ConcurrentWritersAndReadersNeverSeeHalfAFile) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::string firstFailure;
  std::mutex failureMu;
  // The count is raised inside the lock, so exactly one caller sees 0 and the message kept is that
  // of the first failure. Threads only report here, and the test asserts once they have ended.
  auto fail = [&](const Error& e) {
    std::lock_guard lock(failureMu);
    if (failures++ == 0) firstFailure = e.Message();
  };
  ASSERT_TRUE(store.SaveCredentials(SomeCredentials()));
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Every thread rewrites the shared job 1 and its own job, and reads everything.
        auto shared = Entry(1, "printing", kT0 + std::chrono::milliseconds(i));
        // Each thread writes job 1 with its own letter and length: 200 times 'a' for thread 0, up
        // to 350 times 'd' for thread 3. Overlapping writes would leave a mixed or overlong file
        // that the readers below could fail on.
        shared.job.printJobNo = std::string(200 + t * 50, static_cast<char>('a' + t));
        if (auto s = store.PutJournal(shared); !s) fail(s.error());
        if (auto s = store.PutJournal(Entry(100 + t, "claimed", kT0)); !s) fail(s.error());
        auto creds = SomeCredentials();
        // The name grows from 10 to 19 characters over the rounds, so the credentials file also
        // changes its length between writes.
        creds.agentName = std::string(10 + i, 'n');
        if (auto s = store.SaveCredentials(creds); !s) fail(s.error());
        // Other threads replace and delete entries during this listing, so a file that disappears
        // after its name was read must not turn into an error.
        if (auto l = store.ListJournal(); !l) fail(l.error());
        if (auto c = store.LoadCredentials(); !c) fail(c.error());
        // The rounds run from 0 to 9 and the last one is odd, so every thread ends by deleting its
        // own job and only the shared job 1 remains.
        if (i % 2 == 1) {
          if (auto s = store.DeleteJournal(100 + t); !s) fail(s.error());
        }
      }
    });
  }
  // Destroying a jthread joins it. After this line no writer is running, and firstFailure can be
  // read without the lock.
  threads.clear();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  auto list = store.ListJournal();
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).job.id, 1u);
  std::vector<fs::path> files(fs::directory_iterator(paths.journal), fs::directory_iterator{});
  EXPECT_EQ(files.size(), 1u);
}

// One job's entry by its id: in the journal, missing, damaged, set aside earlier, or a file
// that cannot be read at all.
TEST_F(StoreTest, ReadJournalFindsOneJobsEntry) {
  ASSERT_TRUE(store.PutJournal(Entry(5, "printing", kT0)));
  // Job 120 is there to catch a lookup that matches names by prefix: asking for 12 must not find
  // 120.bin.
  ASSERT_TRUE(store.PutJournal(Entry(120, "claimed", kT0)));
  WriteRaw(paths.journal / "9.bin", "foreign bytes");
  // Job 12 exists only in quarantine and under a suffixed name, so the lookup has to take the id
  // from the part before the dash.
  WriteRaw(store.quarantineDir() / "12-2.bin", "damaged long ago");
  fs::create_directories(paths.journal / "7.bin");
  struct Case {
    uint64_t id;
    std::optional<std::string> state;  // nullopt: no entry
    std::string readError;
    std::string errorPrefix;  // non-empty: the read fails
  };
  const Case cases[] = {
      {5, "printing", "", ""},
      {6, std::nullopt, "", ""},
      {9, "unreadable", "read journal 9.bin: fake unprotect: not sealed here", ""},
      {12, "unreadable", "", ""},
      {7, std::nullopt, "", "read journal 7.bin: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto read = store.ReadJournal(c.id);
    // A read has three outcomes: an error when the file cannot be read, success without a value
    // when there is no entry, and success with an entry, which may be an unreadable one.
    if (!c.errorPrefix.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message().rfind(c.errorPrefix, 0), 0u) << read.error().Message();
      continue;
    }
    ASSERT_TRUE(read) << read.error().Message();
    if (!c.state) {
      EXPECT_FALSE(read->has_value());
      continue;
    }
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->job.id, c.id);
    EXPECT_EQ((*read)->state, *c.state);
    EXPECT_EQ((*read)->readError, c.readError);
  }
  EXPECT_EQ(store.ReadJournal(5).value(), Entry(5, "printing", kT0));
  EXPECT_TRUE(fs::exists(paths.journal / "9.bin")) << "only the listing moves entries aside";
}

// A job's text is reused between the writes of its entry, yet every file holds the entry
// exactly as its codec writes it; a different job under the same id is written anew.
TEST_F(StoreTest, JournalFilesHoldTheEntryAsItsCodecWritesIt) {
  auto entry = Entry(5, "claimed", kT0);
  entry.job.payloadJSON =
      R"({"document":{"kind":"receipt <b>&</b>","blocks":[{"type":"text","text":"宫保鸡丁\u2028","size":1.5}]}})";
  const auto stored = [&] { return FakeProtector().Unprotect(ReadFile(paths.journal / "5.bin")).value(); };
  // Only the state and time change between these writes, so the job's text may be reused while the
  // rest of the entry must be fresh.
  for (const char* state : {"claimed", "printing", "printed_pending_ack"}) {
    entry.state = state;
    entry.updatedAt += 1500ms;
    ASSERT_TRUE(store.PutJournal(entry));
    EXPECT_EQ(stored(), model::Encode(entry)) << state;
  }
  // The id is still 5 but the job differs, so text kept from the earlier writes would put the
  // wrong payload in the file.
  entry.job.payloadJSON = R"({"document":{"kind":"kitchen"}})";
  entry.job.printJobNo = "PJ-5b";
  ASSERT_TRUE(store.PutJournal(entry));
  EXPECT_EQ(stored(), model::Encode(entry));
  EXPECT_EQ(store.ReadJournal(5).value(), entry);
  // After the deletion the payload changes again while id and job number stay the same, so those
  // two alone cannot decide whether kept text still fits.
  ASSERT_TRUE(store.DeleteJournal(5));
  entry.job.payloadJSON = R"({"document":{"kind":"bar"}})";
  ASSERT_TRUE(store.PutJournal(entry));
  EXPECT_EQ(stored(), model::Encode(entry));
}

// Real steps that number every rename, removal and directory flush in one sequence, so a
// writer can tell whether a flush that started after its own change has completed.
class RecordingSteps final : public FileSteps {
 public:
  Status replace(const fs::path& from, const fs::path& to) override {
    RETURN_IF_ERROR(FileSteps::replace(from, to));
    // The number is taken after the rename has happened. A flush with a higher number therefore
    // began after the rename and covers it.
    lastChange = next();
    return OkStatus();
  }
  Status remove(const fs::path& path) override {
    // Only entry files count as changes; removing a temporary file must not demand another flush.
    const bool entry = path.filename().string().ends_with(".bin");
    RETURN_IF_ERROR(FileSteps::remove(path));
    if (entry) lastChange = next();
    return OkStatus();
  }
  Status syncDir(const fs::path& dir) override {
    // The number is taken before the flush begins and recorded only once it has succeeded. Taken
    // afterwards, it could credit a flush with a rename that happened while it was already
    // running.
    const uint64_t started = next();
    Status result = FileSteps::syncDir(dir);
    std::lock_guard lock(mu_);
    if (result) flushedStarts_.insert(started);
    return result;
  }
  // Whether a flush that started after this thread's last change has completed.
  bool FlushedSinceMyChange() {
    // Looks for a start strictly above the thread's last change. If the rename got 7, a completed
    // flush started at 8 counts, while one started at 6 may have missed it and does not. Any
    // thread's flush will do, so writers can share one.
    std::lock_guard lock(mu_);
    return flushedStarts_.upper_bound(lastChange) != flushedStarts_.end();
  }
  // Each thread has its own value, so a writer is measured against its own change and not against
  // a later one by somebody else.
  static thread_local uint64_t lastChange;

 private:
  uint64_t next() { return ++sequence_; }

  // Atomic because next() is called without mu_; the mutex guards only the set of completed
  // flushes.
  std::atomic<uint64_t> sequence_{0};
  std::mutex mu_;
  std::set<uint64_t> flushedStarts_;
};
thread_local uint64_t RecordingSteps::lastChange = 0;

// Writers of different entries at the same time: each write and deletion is in place when
// it returns, and a directory flush that started after it has completed.
TEST_F(StoreTest, ConcurrentJournalChangesAreDurableWhenTheyReturn) {
  // Declared before the store that uses it, so it is destroyed after the store.
  RecordingSteps steps;
  Store shared(paths, protector, steps);
  constexpr int kWriters = 6;
  constexpr int kJobs = 10;
  std::atomic<int> faults{0};
  std::mutex faultMu;
  std::string firstFault;
  const auto fault = [&](std::string what) {
    std::lock_guard lock(faultMu);
    if (faults++ == 0) firstFault = std::move(what);
  };
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int j = 0; j < kJobs; ++j) {
        // Writer 0 gets 1000 to 1009 and writer 5 gets 6000 to 6009, so no two writers touch the
        // same entry.
        const uint64_t id = 1000 * (w + 1) + j;
        for (const char* state : {"claimed", "printing", "printed_pending_ack"}) {
          const auto entry = Entry(id, state, kT0 + std::chrono::milliseconds(j));
          if (auto s = shared.PutJournal(entry); !s) return fault(s.error().Message());
          // Asked right after the call returns, on the same thread, since lastChange belongs to
          // the thread that did the rename.
          if (!steps.FlushedSinceMyChange()) fault(fmt::format("{} {} returned before its flush", id, state));
          // A failed read is turned into "no entry" here, so an error, a missing file and a stale
          // state are all reported as the same fault.
          if (shared.ReadJournal(id).value_or(std::nullopt) != entry) fault(fmt::format("{} {} not in place", id, state));
        }
        if (auto s = shared.DeleteJournal(id); !s) return fault(s.error().Message());
        if (!steps.FlushedSinceMyChange()) fault(fmt::format("deletion of {} returned before its flush", id));
        if (fs::exists(paths.journal / fmt::format("{}.bin", id))) fault(fmt::format("{} still there", id));
      }
    });
  }
  // Joins the writers, so the checks below see their final state.
  writers.clear();
  EXPECT_EQ(faults.load(), 0) << firstFault;
  EXPECT_TRUE(shared.ListJournal().value().empty());
}

}  // namespace
}  // namespace calverin::storage
