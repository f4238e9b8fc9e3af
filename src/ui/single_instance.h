// One running program per user and service: a second start asks the running one to show
// its window, then ends, so there is never a second tray icon.
//
// UI thread only (checked in debug builds: ui_thread.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace calverin::ui {

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;

  // Claims the instance `name` for this process; `show` runs on the UI thread whenever a
  // later start asks. Returns nothing when another process holds it; that process has then
  // been asked to show its window.
  static std::unique_ptr<SingleInstance> Claim(const std::string& name, std::function<void()> show);
};

// Where the running instance listens for a later start: a DDE service name on Windows, a
// Unix socket in the user's private runtime directory elsewhere.
std::string InstanceAddress(const std::string& name);

}  // namespace calverin::ui
