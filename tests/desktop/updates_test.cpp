// The update flow as the desktop program runs it: what a check from the settings page or the
// tray shows, on the UI thread and in the operator's language.
#include "desktop/updates.h"

#include <gtest/gtest.h>

#include "fakes/fake_ui.h"

namespace calverin::desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakeUi;

// Answers each check with the result it was built with. Downloading or launching returns an error,
// so a flow that went further than it should could not succeed unnoticed.
class FakeUpdateClient final : public update::Client {
 public:
  explicit FakeUpdateClient(Result<update::CheckResult> answer) : answer_(std::move(answer)) {}

  Result<update::CheckResult> Check(const Context&, const std::string& currentVersion) override {
    // Kept so the test can see that the program's own version is the one being compared.
    checkedVersion = currentVersion;
    return answer_;
  }
  Result<fs::path> DownloadKnownVersion(const Context&, const std::string&, const fs::path&) override {
    return Err("not expected");
  }
  Result<fs::path> Download(const Context&, const fs::path&, const update::Manifest&) override {
    ++downloads;
    return Err("not expected");
  }
  Status LaunchUpdater(const fs::path&, const fs::path&, const fs::path&) override { return Err("not expected"); }

  std::string checkedVersion;
  int downloads = 0;

 private:
  Result<update::CheckResult> answer_;
};

// The version has no "v" here; the question shown to the operator adds it and puts the release
// notes on the line below.
update::CheckResult Newer() {
  update::CheckResult result;
  result.newer = true;
  result.manifest.version = "0.1.0.6";
  result.manifest.releaseNotes = "Faster receipts.";
  return result;
}

TEST(DesktopUpdates, ChecksShowTheirOutcomeOnTheUiThread) {
  struct Case {
    std::string name;
    std::string language;
    // Three cases in one value: nothing means there is no client at all, an error is a check that
    // failed, and a result is a check that was answered.
    std::optional<Result<update::CheckResult>> answer;  // nothing: no update client
    bool manual;
    std::vector<std::string> want;
  };
  // A default result means up to date. Checks by the schedule stay silent whether they find a
  // version or fail, while a manual one always shows something. The technical error never reaches
  // the operator: a failed check and a missing client give the same message.
  const std::vector<Case> cases = {
      {"up to date", "en", update::CheckResult{}, true,
       {"info: Check for updates / You are using the latest version."}},
      {"up to date in Chinese", "zh-CN", update::CheckResult{}, true, {"info: 检查更新 / 您使用的已是最新版本。"}},
      {"newer, declined", "en", Newer(), true,
       {"confirm: Check for updates / A new version is available.\n\nv0.1.0.6\nFaster receipts."}},
      {"newer, found by the schedule", "en", Newer(), false, {}},
      {"check failed", "zh-CN", Result<update::CheckResult>(Err("GET manifest: 404")), true,
       {"error: 更新信息未通过安全验证或无法下载。"}},
      {"check failed, found by the schedule", "en", Result<update::CheckResult>(Err("timeout")), false, {}},
      {"no update client", "zh-CN", std::nullopt, true, {"error: 更新信息未通过安全验证或无法下载。"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    AppState state;
    // Set before the check, since the texts follow the language held in the state.
    state.SetLanguage(tc.language);
    FakeUi ui;
    Background background;
    std::shared_ptr<FakeUpdateClient> client;
    // Otherwise the pointer stays null, which is how the flow learns that there is no update
    // client.
    if (tc.answer) client = std::make_shared<FakeUpdateClient>(*tc.answer);
    Updates updates({.client = client, .state = state, .ui = ui, .background = background,
                     .appVersion = "0.1.0.5", .updaterPath = {}, .downloadDir = {}});

    // Check returns the function that does the work. Calling it directly keeps the test on one
    // thread, so the outcome is already posted when it returns.
    updates.Check()(Context::Background(), tc.manual, ui);
    EXPECT_TRUE(ui.shown.empty()) << "shown before the UI thread ran";
    // Runs what was posted, in place of the UI thread's loop; only now may a message or question
    // appear.
    ui.RunPosted();
    EXPECT_EQ(ui.shown, tc.want);
    if (client) {
      EXPECT_EQ(client->checkedVersion, "0.1.0.5");
      EXPECT_EQ(client->downloads, 0);  // the operator declined
    }
    // Stopped while the updates object still exists, because that is declared later and so
    // destroyed before the background.
    background.Stop();
  }
}

}  // namespace
}  // namespace calverin::desktop
