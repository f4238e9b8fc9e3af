// What the desktop core asks of the widget layer. The core decides what to show and when;
// the widget layer only shows it. Background tasks (the poller, operator actions, the update
// flow) reach the UI thread through Post and call the other methods from there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace calverin::desktop {

// The USB mapping dialog: one select box of queue names per printer.
struct MappingDialog {
  struct Row {
    uint64_t printerID = 0;
    std::string name;
    std::string current;  // the queue it is mapped to now, chosen when the dialog opens; empty for none
  };
  std::string title;
  std::string confirmText;
  std::string dismissText;
  std::string placeholder;  // shown while a select box has no choice
  std::vector<Row> rows;
  std::vector<std::string> queues;  // in the service's order
};

// The file-save dialog of the diagnostics archive.
struct SaveDialog {
  std::string title;
  std::string suggestedName;  // "calverin-print-agent-diagnostics-20260307-1805.zip"
  std::string filterName;     // "ZIP archives", for the "*.zip" filter
};

// A queue the operator chose for a printer.
struct QueueChoice {
  uint64_t printerID = 0;
  std::string queue;
};

class Ui {
 public:
  virtual ~Ui() = default;

  // Queues fn to run on the UI thread and returns at once. Safe from any thread; once the
  // program has begun to quit, fn is dropped.
  virtual void Post(std::function<void()> fn) = 0;

  // The methods below run on the UI thread only.

  // The standard error dialog over the main window.
  virtual void ShowError(const std::string& text) = 0;
  virtual void ShowInfo(const std::string& title, const std::string& message) = 0;
  // A yes/no question; `answer` runs on the UI thread with the operator's answer.
  virtual void Confirm(const std::string& title, const std::string& message,
                       std::function<void(bool yes)> answer) = 0;
  // The mapping dialog; `confirmed` runs with the choices made (printers without a choice are
  // left out; a printer's current queue counts as chosen) when the operator confirms, and not
  // at all when the dialog is dismissed.
  virtual void ChooseQueues(const MappingDialog& dialog,
                            std::function<void(std::vector<QueueChoice>)> confirmed) = 0;
  // The file-save dialog; nothing when the operator cancels it. A name typed without the
  // ".zip" ending gets it.
  virtual std::optional<std::filesystem::path> ChooseSaveDestination(const SaveDialog& dialog) = 0;
  // A desktop notification (a balloon from the tray icon on Windows); nothing where the
  // desktop has no way to show one.
  virtual void Notify(const std::string& title, const std::string& message) = 0;
  // Opens a URL with the system's handler; failures are not reported.
  virtual void OpenUrl(const std::string& url) = 0;
  // Pairing succeeded: clear the pairing code, switch to the printers page and rebuild.
  virtual void ShowPaired() = 0;
};

}  // namespace calverin::desktop
