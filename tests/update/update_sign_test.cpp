// The publisher's tool: what it writes is what the update client accepts.
#include "update_sign.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/file_io.h"
#include "support/temp_dir.h"
#include "update/checker.h"

namespace calverin::updatesign {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int status;
  std::string out, err;
};

// Runs the tool inside the test process with both streams captured. The clock is pinned to 14
// December 2026, 09:00, so published_at can be compared with a fixed text.
Ran Sign(std::vector<std::string> args) {
  std::ostringstream out, err;
  const Time now = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}} + std::chrono::hours(9);
  const int status = Run(args, out, err, now);
  return {status, out.str(), err.str()};
}

TEST(UpdateSign, KeyPairThenAManifestTheClientAccepts) {
  testing::TempDir tmp;
  const std::string key = (tmp.path() / "update-key").string();
  const Ran keygen = Sign({"keygen", "--secret-key", key});
  ASSERT_EQ(keygen.status, 0) << keygen.err;
  // The final character of the output is the line end, and NewChecker below is given the bare key.
  const std::string publicKey = keygen.out.substr(0, keygen.out.size() - 1);
  EXPECT_EQ(publicKey.size(), 44u);
  // Owner-only where files carry mode bits; Windows keeps none (the folder's ACL decides).
  if constexpr (fs::path::preferred_separator == '/') {
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // Reading the public key out of the secret key file must print just what keygen printed. This
  // call joins option and value with an equals sign, while the others pass them as two arguments,
  // so both forms are covered.
  EXPECT_EQ(Sign({"public-key", "--secret-key=" + key}).out, keygen.out);
  // An existing key is never replaced.
  const Ran again = Sign({"keygen", "--secret-key", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err.rfind("calverin-update-sign: ", 0), 0u);
  // The failed status alone would not show that the file was left as it was; the same public key
  // read from it again does.
  EXPECT_EQ(Sign({"public-key", "--secret-key", key}).out, keygen.out);

  const fs::path msi = tmp.path() / "build.msi";
  std::ofstream(msi, std::ios::binary) << "an installer";
  const fs::path root = tmp.path() / "host";
  // The notes end in byte 0xFF, which is not valid UTF-8. The tool has to replace it before
  // signing: the manifest read back below holds U+FFFD in its place, and its signature must still
  // verify.
  const Ran made = Sign({"manifest", "--secret-key", key, "--installer", msi.string(), "--version", "0.1.0.6",
                         "--origin", "https://127.0.0.1:18444", "--notes", "Fish & chips\n\xFF", "--root", root.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  // Under --root the files lie at the same paths as in the manifest's download address, so the
  // folder can be served as it stands.
  const fs::path copy = root / "print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6.msi";
  EXPECT_EQ(testing::ReadFile(copy), "an installer");

  auto value = json::Decode(testing::ReadFile(root / "print-agent/windows/latest.json"));
  ASSERT_TRUE(value);
  auto manifest = update::ManifestFromJson(*value);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->version, "0.1.0.6");
  EXPECT_EQ(manifest->publishedAt, "2026-12-14T09:00:00Z");
  EXPECT_EQ(manifest->downloadURL,
            "https://127.0.0.1:18444/print-agent/windows/v0.1.0.6/calverin-print-agent-windows-v0.1.0.6.msi");
  // The text "an installer" is 2 + 1 + 9 = 12 bytes. Size and digest both belong to that exact
  // text, so changing it means changing both.
  EXPECT_EQ(manifest->sizeBytes, 12);
  EXPECT_EQ(manifest->sha256, "b2b3a11c02f14e36f2a5c148db1b5924fa96141da4b2fbfb262a469df53f6750");
  EXPECT_EQ(manifest->releaseNotes, "Fish & chips\n\xEF\xBF\xBD");
  update::CheckerOptions options;
  options.updateOrigin = "https://127.0.0.1:18444";
  // The checker gets the origin passed to the tool and the key printed by keygen, with nothing
  // adjusted in between.
  auto checker = update::NewChecker("https://127.0.0.1:18444/print-agent/windows/latest.json", publicKey, options);
  ASSERT_TRUE(checker);
  EXPECT_TRUE((*checker)->Verify(*manifest));
}

TEST(UpdateSign, RefusesWhatTheClientWouldRefuse) {
  testing::TempDir tmp;
  const std::string key = (tmp.path() / "k").string();
  ASSERT_EQ(Sign({"keygen", "--secret-key", key}).status, 0);
  const fs::path msi = tmp.path() / "build.msi";
  const fs::path empty = tmp.path() / "empty.msi";
  std::ofstream(msi, std::ios::binary) << "x";
  // Opening the stream for writing creates the file, and the temporary closes it at once with no
  // bytes in it. The size row below needs this.
  std::ofstream(empty, std::ios::binary);
  const std::string out = (tmp.path() / "latest.json").string();
  auto manifest = [&](std::string version, std::string installer, std::string origin) {
    return Sign({"manifest", "--secret-key", key, "--installer", installer, "--version", version, "--origin", origin,
                 "--out", out});
  };
  struct Case {
    Ran ran;
    int status;
    std::string err;
  };
  // The commands run while this table is being built; the loop afterwards only compares results.
  // Status 1 means that a known command could not be carried out, which includes a missing
  // required option. Status 2 means that the command or option is unknown, and then the usage text
  // follows the message.
  const std::vector<Case> cases = {
      {manifest("v0.1.0.6", msi.string(), "https://u.example"), 1,
       "calverin-update-sign: --version must be four dot-separated numbers, such as 0.1.0.6\n"},
      {manifest("0.1.0.6", empty.string(), "https://u.example"), 1,
       "calverin-update-sign: the manifest would be refused: installer size is invalid\n"},
      {manifest("0.1.0.6", msi.string(), "http://u.example"), 1,
       "calverin-update-sign: update manifest must use u.example over HTTPS\n"},
      {Sign({"manifest", "--secret-key", key}), 1, "calverin-update-sign: --installer is required\n"},
      {Sign({"sign"}), 2, "calverin-update-sign: unknown command \"sign\"\n\n" + Usage()},
      {Sign({"keygen", "--out", "x"}), 2, "calverin-update-sign: unknown option --out\n\n" + Usage()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ran.status, c.status);
    EXPECT_EQ(c.ran.err, c.err);
  }
  // The rows built by the lambda share this output path, so one look at the end shows that no
  // refused manifest left a file behind.
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace calverin::updatesign
