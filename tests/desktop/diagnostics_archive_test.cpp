/*
 * Exports diagnostics archives into a temporary folder and reads them back to check what they hold
 * and what is masked. The fixture supplies the paths and FullSnapshot the data;
 * WriteDiagnosticsArchive builds the file, ReadArchive takes it apart, and the status entry is
 * then decoded as JSON. The tests cover a full export, an export with no logs to pack, and
 * destinations that must be refused with an exact message.
 */
#include "desktop/diagnostics_archive.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "desktop/diagnostics_archive_support.h"
#include "support/temp_dir.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;
using calverin::testing::TempDir;
using testing_support::ArchiveEntry;
using testing_support::ReadArchive;
using testing_support::WriteFile;

// U+FFFD in UTF-8, expected where a cut falls inside a character.
const std::string kReplacement = "\xEF\xBF\xBD";

model::ServiceSnapshot FullSnapshot() {
  model::ServiceSnapshot s;
  s.paired = true;
  s.agentName = "Front counter";
  s.restaurantID = 987654321;
  s.cloudOnline = true;
  s.serviceOnline = true;
  model::PrinterRuntime kitchen;
  kitchen.printerID = 7;
  kitchen.printerKey = "kitchen";
  kitchen.name = "Kitchen";
  kitchen.connectionType = "network";
  kitchen.status = "error";
  // 178 ASCII bytes, then a three-byte character across the 180-byte cut, then more.
  kitchen.errorMessage = std::string(178, 'e') + "中" + std::string(319, 'x');
  model::PrinterRuntime bar;
  bar.printerID = 8;
  bar.name = "Bar";
  bar.status = "online";
  bar.errorMessage = "paper low";
  s.printers = {kitchen, bar};
  s.pendingJobs = 2;
  s.uncertainJobs = 1;
  // Job numbers for each masking case: longer than four characters with blanks around it, exactly
  // four, shorter, and empty. The ids run from 100 to 103 because the size is read before each
  // push.
  for (const char* number : {"  A-20260123 ", "1234", "12", ""}) {
    model::PrintJob job;
    job.id = 100 + s.recentJobs.size();
    job.restaurantID = 987654321;
    job.printJobNo = number;
    job.printerID = 7;
    job.status = "printed";
    job.payloadJSON = R"({"blocks":[{"type":"text","text":"Table 4: 2 x noodles"}]})";
    s.recentJobs.push_back(job);
  }
  s.lastError = "A printer needs attention.";
  s.version = "0.1.0.5";
  return s;
}

class DiagnosticsArchiveTest : public ::testing::Test {
 protected:
  // Must stay the first member: the initializers of the two paths below read it, and members are
  // initialized in the order of declaration. Neither path exists yet; each test creates what it
  // needs.
  TempDir tmp;
  fs::path logs = tmp.path() / "logs";
  fs::path archive = tmp.path() / "out.zip";
};

TEST_F(DiagnosticsArchiveTest, MasksTheSnapshotAndPacksTheNewestLogs) {
  fs::create_directory(logs);
  // Eight logs: the five that sort last are kept, and of those the 9 MiB one is left out;
  // a log of exactly 8 MiB fits. Other files and old logs are not packed.
  std::vector<std::pair<std::string, std::string>> files;
  // The date and the number in the name both rise with i, so sorting by name is sorting by age.
  // Log i is files[i - 1].
  for (int i = 1; i <= 8; ++i) {
    std::string content = fmt::format(
        "{{\"time\":\"2026-12-0{}T10:00:00Z\",\"level\":\"INFO\",\"msg\":\"service starting\"}}\n",
        i);
    if (i == 5) content = std::string(kMaxArchivedLogSize, 'a');
    if (i == 6) content = std::string(9 * 1024 * 1024, 'b');
    const std::string name = fmt::format("print-agent-2026-12-0{}-179{}000000000.log", i, i);
    WriteFile(logs / name, content);
    files.emplace_back(name, content);
  }
  // Sorts after the "print-agent" names, so it would take one of the five places if files were
  // picked by order alone.
  WriteFile(logs / "zz-notes.txt", "not a log");
  // Whatever the destination held before is replaced.
  WriteFile(archive, std::string(100'000, 'j'));

  const model::ServiceSnapshot snapshot = FullSnapshot();
  const model::ServiceSnapshot before = snapshot;
  ASSERT_TRUE(WriteDiagnosticsArchive(archive, logs, snapshot));
  EXPECT_EQ(snapshot, before);

  const std::vector<ArchiveEntry> entries = ReadArchive(archive);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // The last five logs are 4 to 8, files[3] to files[7]. The oversized log 6, files[5], is
  // missing, and log 3 does not move up into its place.
  EXPECT_EQ(names, (std::vector<std::string>{"status.json", "logs/" + files[3].first,
                                             "logs/" + files[4].first, "logs/" + files[6].first,
                                             "logs/" + files[7].first}));
  for (const auto& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.localMethod, ZIP_CM_DEFLATE);
    EXPECT_EQ(e.dosTime, 0);
    EXPECT_EQ(e.dosDate, 0);
    EXPECT_EQ(e.localDosTime, 0);
    EXPECT_EQ(e.localDosDate, 0);
  }
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].data, files[3].second);
  EXPECT_EQ(entries[2].data, files[4].second);
  EXPECT_EQ(entries[4].data, files[7].second);
  EXPECT_LT(fs::file_size(archive), 100'000u);

  const std::string& text = entries[0].data;
  EXPECT_TRUE(text.starts_with("{\n  \"paired\": true,\n  \"agent_name\": \"Front counter\",\n"))
      << text;
  const auto status = json::Decode(text);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_FALSE(status->contains("restaurant_id"));
  // The character starts at byte 178 and would end at 181, past the cut at 180. The two bytes that
  // remain of it become one replacement character, not two.
  EXPECT_EQ((*status)["printers"][0]["error_message"], std::string(178, 'e') + kReplacement);
  EXPECT_EQ((*status)["printers"][0]["name"], "Kitchen");
  EXPECT_EQ((*status)["printers"][1]["error_message"], "paper low");
  std::vector<std::string> numbers;
  for (const auto& job : (*status)["recent_jobs"]) {
    numbers.push_back(job["print_job_no"]);
    EXPECT_EQ(job["restaurant_id"], 0u);
    EXPECT_FALSE(job.contains("payload_json"));
    EXPECT_EQ(job["status"], "printed");
  }
  // "  A-20260123 " is trimmed and keeps its last four characters. "1234" is masked whole, since
  // keeping four of four would reveal all of it.
  EXPECT_EQ(numbers, (std::vector<std::string>{"****0123", "****", "****", "****"}));
  EXPECT_EQ((*status)["pending_jobs"], 2);
  EXPECT_EQ((*status)["last_error"], "A printer needs attention.");
}

TEST_F(DiagnosticsArchiveTest, WithoutLogsTheArchiveHoldsTheStatusOnly) {
  const struct {
    const char* name;
    bool makeDir;
  } cases[] = {{"empty logs folder", true}, {"missing logs folder", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case needs the folder gone, which the remove_all at the end of the first round
    // sees to.
    if (c.makeDir) fs::create_directories(logs);
    ASSERT_TRUE(WriteDiagnosticsArchive(archive, logs, model::ServiceSnapshot{}));
    const auto entries = ReadArchive(archive);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "status.json");
    const auto status = json::Decode(entries[0].data);
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["paired"], false);
    // An empty printer list is written as null, not as [].
    EXPECT_TRUE((*status)["printers"].is_null());
    fs::remove_all(logs);
  }
}

TEST_F(DiagnosticsArchiveTest, RefusesDestinationsItCannotWrite) {
  fs::create_directory(logs);
  const fs::path missingDir = tmp.path() / "missing" / "out.zip";
  const struct {
    fs::path destination;
    std::string message;
  } cases[] = {
      {fs::path(), "diagnostic destination is required"},
      {missingDir, "open " + missingDir.string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    const Status result = WriteDiagnosticsArchive(c.destination, logs, FullSnapshot());
    ASSERT_FALSE(result) << c.destination;
    EXPECT_EQ(result.error().Message(), c.message);
  }
  // The failed export must not have created the missing parent folder either.
  EXPECT_FALSE(fs::exists(missingDir.parent_path()));
}

}  // namespace
}  // namespace calverin::desktop
