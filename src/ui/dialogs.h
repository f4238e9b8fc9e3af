// The desktop core's view of the user interface, on wxWidgets: posting to the UI thread,
// the standard dialogs over the main window, the mapping dialog and the file-save dialog.
//
// Post is safe from any thread; everything else runs on the UI thread (checked in debug
// builds: ui_thread.h).
#pragma once

#include "core/mutex.h"
#include "desktop/ui.h"

namespace calverin::ui {

class Application;

class WxUi : public desktop::Ui {
 public:
  explicit WxUi(Application& app) : app_(app) {}

  void Post(std::function<void()> fn) override;
  // From now on posted work is dropped: the program is quitting.
  void Close();

  void ShowError(const std::string& text) override;
  void ShowInfo(const std::string& title, const std::string& message) override;
  void Confirm(const std::string& title, const std::string& message, std::function<void(bool)> answer) override;
  void ChooseQueues(const desktop::MappingDialog& dialog,
                    std::function<void(std::vector<desktop::QueueChoice>)> confirmed) override;
  std::optional<std::filesystem::path> ChooseSaveDestination(const desktop::SaveDialog& dialog) override;
  void Notify(const std::string& title, const std::string& message) override;
  void OpenUrl(const std::string& url) override;
  void ShowPaired() override;

 private:
  Application& app_;
  Mutex mu_;
  bool open_ GUARDED_BY(mu_) = true;
};

}  // namespace calverin::ui
