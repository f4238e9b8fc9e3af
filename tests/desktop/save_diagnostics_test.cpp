// Saving the diagnostics archive: the archive is written to a temporary file and reaches the
// chosen destination only whole; a failed export leaves the destination as it was.
#include "desktop/save_diagnostics.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read at once. Opening it also discards any earlier content.
void Write(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Sorted because a directory iterator returns entries in no particular order.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Two separate directories, so a file left behind in either one is noticed and can be traced to
// its place.
class SaveDiagnosticsTest : public ::testing::Test {
 protected:
  TempDir temp_;  // stands in for the system's temporary directory
  TempDir chosen_;
  fs::path written_;  // where the exporter was asked to write
};

TEST_F(SaveDiagnosticsTest, FinishedArchiveReplacesTheDestinationAndTheTemporaryFileGoes) {
  const fs::path destination = chosen_.path() / "support.zip";
  Write(destination, "an older archive");
  model::ServiceSnapshot snapshot;
  snapshot.agentName = "Front desk";
  // Stands in for the real export and checks that the logs folder and the snapshot are passed
  // through to it.
  auto exporter = [&](const fs::path& file, const fs::path& logs, const model::ServiceSnapshot& s) -> Status {
    written_ = file;
    EXPECT_EQ(logs, fs::path("/logs"));
    EXPECT_EQ(s.agentName, "Front desk");
    Write(file, "PK archive bytes");
    return OkStatus();
  };
  auto saved = SaveDiagnostics(destination, "/logs", snapshot, exporter, temp_.path());
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(ReadFile(destination), "PK archive bytes");
  // The exporter is given a path in the temporary directory, never the destination, so a
  // half-written archive cannot appear under the chosen name.
  EXPECT_EQ(written_.parent_path(), temp_.path());
  const std::string name = written_.filename().string();
  EXPECT_TRUE(name.starts_with("calverin-print-agent-diagnostics-") && name.ends_with(".zip")) << name;
  // The prefix has 33 characters and ".zip" has 4; what is left between them must be digits only.
  const std::string digits = name.substr(33, name.size() - 33 - 4);
  EXPECT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_TRUE(Names(temp_.path()).empty());
  // Finding only the archive here shows that replacing it left no helper file beside it.
  EXPECT_EQ(Names(chosen_.path()), std::vector<std::string>{"support.zip"});
}

TEST_F(SaveDiagnosticsTest, FailedExportLeavesTheDestinationUntouched) {
  const fs::path existing = chosen_.path() / "support.zip";
  Write(existing, "an older archive");
  auto failing = [&](const fs::path& file, const fs::path&, const model::ServiceSnapshot&) -> Status {
    // Writes part of the archive before failing, so there is really something to clean up.
    Write(file, "PK half an arch");
    return Err("write diagnostics archive: finish archive: No space left on device");
  };
  // Runs once over an existing archive, which must survive, and once for a new name, which must
  // not appear.
  for (const fs::path& destination : {existing, chosen_.path() / "new.zip"}) {
    auto saved = SaveDiagnostics(destination, "/logs", {}, failing, temp_.path());
    ASSERT_FALSE(saved);
    // The exporter's error reaches the caller word for word, without a prefix.
    EXPECT_EQ(saved.error().Message(), "write diagnostics archive: finish archive: No space left on device");
  }
  EXPECT_EQ(ReadFile(existing), "an older archive");
  EXPECT_EQ(Names(chosen_.path()), std::vector<std::string>{"support.zip"});
  EXPECT_TRUE(Names(temp_.path()).empty());
}

TEST_F(SaveDiagnosticsTest, UnwritableDestinationFolderFailsAfterExportAndCleansUp) {
  auto exporter = [&](const fs::path& file, const fs::path&, const model::ServiceSnapshot&) -> Status {
    Write(file, "PK archive bytes");
    return OkStatus();
  };
  auto saved = SaveDiagnostics(chosen_.path() / "missing" / "support.zip", "/logs", {}, exporter, temp_.path());
  ASSERT_FALSE(saved);
  // The temporary directory exists, so the file that cannot be created is one in the destination's
  // missing folder.
  EXPECT_TRUE(saved.error().Message().starts_with("create temporary file: ")) << saved.error().Message();
  EXPECT_TRUE(Names(temp_.path()).empty());
  // The missing folder is not created on the way.
  EXPECT_TRUE(Names(chosen_.path()).empty());
}

}  // namespace
}  // namespace calverin::desktop
