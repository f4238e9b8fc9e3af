// The whole update path over real HTTPS: a publisher signs with calverin-update-sign into the
// simulator's update host, and the agent's Checker finds the newer version, fetches the
// rollback and the new package, and verifies them; then every fault the host can play ends
// in its own clear error and leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "sim_cloud.h"
#include "sim_pki.h"
#include "sim_update_host.h"
#include "support/temp_dir.h"
#include "update/checker.h"
#include "update_sign.h"

namespace calverin::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kNew = "0.1.0.6";
constexpr std::string_view kRunning = "0.1.0.5";
constexpr std::chrono::seconds kExchangeLimit{10};

std::string InstallerPath(std::string_view version) {
  return fmt::format("/print-agent/windows/v{0}/calverin-print-agent-windows-v{0}.msi", version);
}

// The compound-file signature a Windows Installer package starts with.
constexpr std::string_view kPackageSignature = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";

// A package's signature, then random bytes: large enough to arrive in many pieces, so a
// stall falls mid-body.
std::string Package(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes.replace(0, kPackageSignature.size(), kPackageSignature);
}

// Every file in dir, by name.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    files[entry.path().filename().string()] = testing::ReadFile(entry.path());
  }
  return files;
}

class UpdateHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pki = cloudsim::Pki::LoadOrCreate(std::nullopt);
    ASSERT_TRUE(pki) << pki.error().Message();
    auto identity = pki->IssueServer({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(identity) << identity.error().Message();
    identity_ = std::move(*identity);
    const fs::path ca = tmp_.path() / "ca.pem";
    ASSERT_TRUE(cloudsim::WriteFileAtomically(ca, pki->caPem(), fs::perms::owner_read | fs::perms::owner_write));
    ASSERT_TRUE(host_.Listen(identity_, "127.0.0.1", 0, *NullLogger()));
    origin_ = fmt::format("https://127.0.0.1:{}", host_.port());
    auto sim = cloudsim::Simulator::Open({.updateHost = &host_});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(*sim);

    // The publisher's side: a key pair, then the running version's package and the new one,
    // each signed into the host's folder; the last one signed is the manifest served.
    const std::string key = (tmp_.path() / "update-key").string();
    const std::string publicKey = Sign({"keygen", "--secret-key", key});
    for (const auto& [version, package] : {std::pair{kRunning, running_}, std::pair{kNew, new_}}) {
      const fs::path msi = tmp_.path() / "build.msi";
      std::ofstream(msi, std::ios::binary | std::ios::trunc) << package;
      Sign({"manifest", "--secret-key", key, "--installer", msi.string(), "--version", std::string(version),
            "--origin", origin_, "--notes", "Faster printing & fewer blank slips.", "--root", root_.string()});
    }

    CheckerOptions options;
    options.updateOrigin = origin_;
    options.extraCAFile = ca.string();
    // Roomy: a healthy exchange on a loaded CI machine (sanitizers, other builds) must never
    // reach it; only the held host below does.
    options.exchangeTimeout = kExchangeLimit;
    options.stallTimeout = 1s;
    auto checker = NewChecker(origin_ + "/print-agent/windows/latest.json", publicKey, options);
    ASSERT_TRUE(checker) << checker.error().Message();
    checker_ = std::move(*checker);
  }

  void TearDown() override { host_.Stop(); }

  // Runs calverin-update-sign in-process; its standard output without the final newline.
  std::string Sign(std::vector<std::string> args) {
    std::ostringstream out, err;
    const Time now = Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 14}} + 9h;
    EXPECT_EQ(updatesign::Run(args, out, err, now), updatesign::kExitOK) << err.str();
    std::string text = out.str();
    if (text.ends_with('\n')) text.pop_back();
    return text;
  }

  // One request to the simulator's admin interface for the update host.
  void Admin(std::string_view endpoint, json::Value body) {
    const cloudsim::Answer answer = sim_->Handle({.method = "POST",
                                                 .path = fmt::format("/admin/update-host/{}", endpoint),
                                                 .body = json::Encode(body),
                                                 .remoteAddr = "127.0.0.1"});
    ASSERT_EQ(answer.status, 200) << answer.body.dump();
  }

  testing::TempDir tmp_;
  const fs::path root_ = tmp_.path() / "host";
  const fs::path downloads_ = tmp_.path() / "downloads";
  const std::string running_ = Package(300 * 1024, 5);
  const std::string new_ = Package(700 * 1024 + 3, 6);
  cloudsim::ServerIdentity identity_;
  cloudsim::UpdateHost host_{root_};
  std::unique_ptr<cloudsim::Simulator> sim_;
  std::string origin_;
  std::shared_ptr<const Checker> checker_;
};

// The desktop program's order: check, keep the running version's package for a rollback,
// fetch the new one. Both land under their versioned names, byte for byte.
TEST_F(UpdateHostTest, NewerVersionFoundAndBothPackagesDownloaded) {
  const Context& ctx = Context::Background();
  auto found = checker_->Check(ctx, kRunning);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->newer);
  EXPECT_EQ(found->manifest.version, kNew);
  EXPECT_EQ(found->manifest.releaseNotes, "Faster printing & fewer blank slips.");
  EXPECT_EQ(found->manifest.sizeBytes, static_cast<int64_t>(new_.size()));

  auto rollback = checker_->DownloadKnownVersion(ctx, kRunning, downloads_);
  ASSERT_TRUE(rollback) << rollback.error().Message();
  // The digest is compared without regard to letter case (the signed bytes carry it in lower
  // case, so the signature still holds).
  Manifest upper = found->manifest;
  std::transform(upper.sha256.begin(), upper.sha256.end(), upper.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto installer = checker_->Download(ctx, downloads_, upper);
  ASSERT_TRUE(installer) << installer.error().Message();
  EXPECT_EQ(*rollback, downloads_ / "calverin-print-agent-windows-v0.1.0.5.msi");
  EXPECT_EQ(*installer, downloads_ / "calverin-print-agent-windows-v0.1.0.6.msi");
  EXPECT_EQ(Files(downloads_), (std::map<std::string, std::string>{
                                   {"calverin-print-agent-windows-v0.1.0.5.msi", running_},
                                   {"calverin-print-agent-windows-v0.1.0.6.msi", new_},
                               }));

  // The rollback package already there is reused without asking the host (which would now
  // answer 404); an empty one is fetched again.
  Admin("faults", {{"fault", "not_found"}, {"path", InstallerPath(kRunning)}});
  auto reused = checker_->DownloadKnownVersion(ctx, kRunning, downloads_);
  ASSERT_TRUE(reused) << reused.error().Message();
  EXPECT_EQ(*reused, *rollback);
  Admin("faults", {{"fault", "none"}, {"path", InstallerPath(kRunning)}});
  fs::resize_file(*rollback, 0);
  auto refetched = checker_->DownloadKnownVersion(ctx, kRunning, downloads_);
  ASSERT_TRUE(refetched) << refetched.error().Message();
  EXPECT_EQ(testing::ReadFile(*refetched), running_);

  // Once the new version runs, the same manifest is no longer an update.
  auto again = checker_->Check(ctx, kNew);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->newer);
}

// Another program of the desktop user may have put anything at the rollback package's name:
// whatever is in doubt is fetched afresh, a link replaced (never written through), and a
// body that is no package is refused.
TEST_F(UpdateHostTest, PlantedRollbackPackagesAreFetchedAfreshAndJunkIsRefused) {
  const Context& ctx = Context::Background();
  const fs::path target = downloads_ / "calverin-print-agent-windows-v0.1.0.5.msi";
  const fs::path elsewhere = tmp_.path() / "elsewhere.txt";
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"a 40-byte file", [&] { std::ofstream(target, std::ios::binary) << std::string(40, 'x'); }},
      {"a plausible size without a package's signature",
       [&] { std::ofstream(target, std::ios::binary) << std::string(running_.size(), 'x'); }},
      {"a symbolic link to /etc/passwd", [&] { fs::create_symlink("/etc/passwd", target); }},
      {"a symbolic link to a real package", [&] {
         std::ofstream(elsewhere, std::ios::binary) << running_;
         fs::create_symlink(elsewhere, target);
       }},
      {"a second name of another file", [&] {
         std::ofstream(elsewhere, std::ios::binary) << running_;
         fs::create_hard_link(elsewhere, target);
       }},
  };
  const std::string passwd = testing::ReadFile("/etc/passwd");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(downloads_);
    fs::remove(elsewhere);
    fs::create_directories(downloads_);
    c.plant();
    auto rollback = checker_->DownloadKnownVersion(ctx, kRunning, downloads_);
    ASSERT_TRUE(rollback) << rollback.error().Message();
    EXPECT_EQ(*rollback, target);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(fs::hard_link_count(target), 1u);
    EXPECT_EQ(testing::ReadFile(target), running_);
  }
  EXPECT_EQ(testing::ReadFile("/etc/passwd"), passwd);

  // The host serves junk at the package's address: refused, nothing kept at the name.
  fs::remove_all(downloads_);
  std::ofstream(root_ / InstallerPath(kRunning).substr(1), std::ios::binary | std::ios::trunc)
      << "<html>Service temporarily unavailable</html>";
  auto junk = checker_->DownloadKnownVersion(ctx, kRunning, downloads_);
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "previous installer is not a Windows Installer package");
  EXPECT_TRUE(Files(downloads_).empty());
}

// Each fault ends in its own error; the download folder keeps only what was there before (an
// older file of the final name included), and no temporary file survives.
TEST_F(UpdateHostTest, EveryHostFaultEndsInItsErrorAndLeavesNothingBehind) {
  const Context& ctx = Context::Background();
  auto found = checker_->Check(ctx, kRunning);
  ASSERT_TRUE(found) << found.error().Message();
  const std::map<std::string, std::string> before = {{"calverin-print-agent-windows-v0.1.0.6.msi", "an older copy"}};
  ASSERT_TRUE(fs::create_directories(downloads_));
  std::ofstream(downloads_ / "calverin-print-agent-windows-v0.1.0.6.msi", std::ios::binary) << "an older copy";

  const std::string manifestURL = origin_ + "/print-agent/windows/latest.json";
  const std::string installerURL = origin_ + InstallerPath(kNew);
  // Where the host redirects to: the same port under the other loopback name.
  const std::string elsewhere = fmt::format("https://localhost:{}", host_.port());
  enum class Call { kCheck, kDownload, kRollback };
  struct Case {
    std::string fault;
    std::string path;
    Call call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong_size", InstallerPath(kNew), Call::kDownload, "installer size or SHA-256 verification failed"},
      {"wrong_digest", InstallerPath(kNew), Call::kDownload, "installer size or SHA-256 verification failed"},
      {"redirect_off_origin", InstallerPath(kNew), Call::kDownload,
       fmt::format("GET \"{}{}\": update redirect left the approved download origin", elsewhere, InstallerPath(kNew))},
      {"not_found", InstallerPath(kNew), Call::kDownload, "installer returned HTTP 404"},
      {"stall", InstallerPath(kNew), Call::kDownload,
       fmt::format("GET \"{}\": no data received for 1s while reading the body", installerURL)},
      {"not_found", InstallerPath(kRunning), Call::kRollback, "previous installer returned HTTP 404"},
      {"stall", InstallerPath(kRunning), Call::kRollback,
       fmt::format("GET \"{}\": no data received for 1s while reading the body", origin_ + InstallerPath(kRunning))},
      {"redirect_off_origin", "/print-agent/windows/latest.json", Call::kCheck,
       fmt::format("GET \"{}/print-agent/windows/latest.json\": update redirect left the approved download origin",
                   elsewhere)},
      {"not_found", "/print-agent/windows/latest.json", Call::kCheck, "update manifest returned HTTP 404"},
      // The manifest exchange has its own overall limit: a host that never answers ends it.
      {"hold", "", Call::kCheck, fmt::format("GET \"{}\": exchange exceeded its time limit of {}s", manifestURL, kExchangeLimit.count())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + " " + c.path);
    if (c.fault == "hold") {
      Admin("hold", {{"hold", true}});
    } else {
      Admin("faults", {{"fault", c.fault}, {"path", c.path}});
    }
    Status outcome;
    switch (c.call) {
      case Call::kCheck: {
        auto checked = checker_->Check(ctx, kRunning);
        if (!checked) outcome = Err(checked.error());
        break;
      }
      case Call::kDownload: {
        auto downloaded = checker_->Download(ctx, downloads_, found->manifest);
        if (!downloaded) outcome = Err(downloaded.error());
        break;
      }
      case Call::kRollback: {
        auto downloaded = checker_->DownloadKnownVersion(ctx, kRunning, downloads_);
        if (!downloaded) outcome = Err(downloaded.error());
        break;
      }
    }
    if (c.fault == "hold") {
      Admin("hold", {{"hold", false}});
    } else {
      Admin("faults", {{"fault", "none"}, {"path", c.path}});
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().Message(), c.error);
    EXPECT_EQ(Files(downloads_), before);
  }
}

}  // namespace
}  // namespace calverin::update
