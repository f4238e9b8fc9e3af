// Fakes for the desktop program's update flow: an update client whose answers the test sets
// and whose calls it records, and dialogs that are recorded instead of shown (a
// confirmation is answered by the test, or at once when an answer is preset).
//
// Thread-safety: all members are safe to call from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "update/flow.h"

namespace calverin::testing {

class FakeUpdateClient final : public update::Client {
 public:
  struct Call {
    std::string method;  // "check", "download_known_version", "download", "launch"
    std::vector<std::string> args;
    bool hadDeadline = false;
    std::chrono::steady_clock::duration remaining{};  // of the context's deadline, at the call
  };

  Result<update::CheckResult> checkResult = Err("no check answer set");
  Result<std::filesystem::path> knownVersionResult = Err("no previous installer");
  Result<std::filesystem::path> downloadResult = Err("no download answer set");
  Status launchResult = OkStatus();

  Result<update::CheckResult> Check(const Context& ctx, const std::string& currentVersion) override {
    record(ctx, "check", {currentVersion});
    std::lock_guard lock(mu_);
    return checkResult;
  }
  Result<std::filesystem::path> DownloadKnownVersion(const Context& ctx, const std::string& version,
                                                     const std::filesystem::path& dir) override {
    record(ctx, "download_known_version", {version, dir.string()});
    std::lock_guard lock(mu_);
    return knownVersionResult;
  }
  Result<std::filesystem::path> Download(const Context& ctx, const std::filesystem::path& dir,
                                         const update::Manifest& manifest) override {
    record(ctx, "download", {dir.string(), manifest.version});
    std::lock_guard lock(mu_);
    return downloadResult;
  }
  Status LaunchUpdater(const std::filesystem::path& updater, const std::filesystem::path& installer,
                       const std::filesystem::path& rollback) override {
    record(Context::Background(), "launch", {updater.string(), installer.string(), rollback.string()});
    std::lock_guard lock(mu_);
    return launchResult;
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.method);
    return out;
  }
  // Waits until at least n calls were made (or a second passed); the number made.
  size_t WaitForCalls(size_t n) const {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(1), [&] { return calls_.size() >= n; });
    return calls_.size();
  }

 private:
  void record(const Context& ctx, std::string method, std::vector<std::string> args) {
    Call call{std::move(method), std::move(args)};
    if (auto remaining = ctx.Remaining()) {
      call.hadDeadline = true;
      call.remaining = *remaining;
    }
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
};

class FakePrompts final : public update::Prompts {
 public:
  struct Dialog {
    std::string kind;  // "error", "information", "confirm"
    std::string title;
    std::string message;
    bool operator==(const Dialog&) const = default;
    friend void PrintTo(const Dialog& d, std::ostream* os) { *os << d.kind << " [" << d.title << "] " << d.message; }
  };

  // When set, every confirmation is answered at once with this.
  std::optional<bool> answer;

  void ShowError(const std::string& message) override { add({"error", "", message}, nullptr); }
  void ShowInformation(const std::string& title, const std::string& message) override {
    add({"information", title, message}, nullptr);
  }
  void Confirm(const std::string& title, const std::string& message, std::function<void(bool)> onAnswer) override {
    add({"confirm", title, message}, std::move(onAnswer));
  }

  std::vector<Dialog> dialogs() const {
    std::lock_guard lock(mu_);
    return dialogs_;
  }

 private:
  void add(Dialog dialog, std::function<void(bool)> onAnswer) {
    {
      std::lock_guard lock(mu_);
      dialogs_.push_back(std::move(dialog));
    }
    if (onAnswer && answer) onAnswer(*answer);
  }

  mutable std::mutex mu_;
  std::vector<Dialog> dialogs_;
};

}  // namespace calverin::testing
