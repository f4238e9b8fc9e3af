// A user interface for tests of the desktop core: posted work waits in a queue until the
// test runs it (as the UI thread would), and every dialog is recorded as a line of text;
// the answers to questions and dialogs are set beforehand.
//
// Thread-safety: Post may be called from any thread; the rest from the test's thread.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/ui.h"

namespace calverin::testing {

class FakeUi : public desktop::Ui {
 public:
  void Post(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  // Runs posted work, including work that it posts in turn.
  void RunPosted() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
    }
  }

  void ShowError(const std::string& text) override { shown.push_back("error: " + text); }
  void ShowInfo(const std::string& title, const std::string& message) override {
    shown.push_back("info: " + title + " / " + message);
  }
  void Confirm(const std::string& title, const std::string& message, std::function<void(bool)> answer) override {
    shown.push_back("confirm: " + title + " / " + message);
    answer(confirmAnswer);
  }
  void ChooseQueues(const desktop::MappingDialog& dialog,
                    std::function<void(std::vector<desktop::QueueChoice>)> confirmed) override {
    mappingDialogs.push_back(dialog);
    shown.push_back("mapping dialog");
    if (queueChoices) confirmed(*queueChoices);
  }
  std::optional<std::filesystem::path> ChooseSaveDestination(const desktop::SaveDialog& dialog) override {
    shown.push_back("save dialog: " + dialog.title + " / " + dialog.suggestedName + " / " + dialog.filterName);
    return saveDestination;
  }
  void Notify(const std::string& title, const std::string& message) override {
    shown.push_back("notify: " + title + " / " + message);
  }
  void OpenUrl(const std::string& url) override { shown.push_back("open: " + url); }
  void ShowPaired() override { shown.push_back("paired"); }

  // What the operator answers.
  bool confirmAnswer = false;
  std::optional<std::vector<desktop::QueueChoice>> queueChoices;  // nothing: dismissed
  std::optional<std::filesystem::path> saveDestination;           // nothing: cancelled

  std::vector<std::string> shown;
  std::vector<desktop::MappingDialog> mappingDialogs;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace calverin::testing
