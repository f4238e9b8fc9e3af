// What a test build of the program reports about its window, so that a test or the
// screenshot script can drive the real program with real input events (at the reported
// places) and see what it shows. The program itself installs no probe.
//
// Called on the UI thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wx/gdicmn.h>
#include <wx/window.h>

namespace calverin::ui {

// A control of the window by name ("nav.printers", "pair.code", "pair.button", ...) and its
// place in the main window, relative to the window's own origin: that stays true when a
// window manager moves the window after it was reported. The first, "window", is the
// window's own client area.
using NamedRects = std::vector<std::pair<std::string, wxRect>>;

class Probe {
 public:
  virtual ~Probe() = default;
  // The window shows `view` ("pairing", "overview", "printers", "tasks", "settings"), laid
  // out, with these controls.
  virtual void Shown(std::string_view view, const NamedRects& controls) = 0;
  // The same controls as windows, for a probe that reads what assistive technology reads of
  // them; called after Shown.
  virtual void Controls(const std::vector<std::pair<std::string, wxWindow*>>&) {}
  // A dialog ("error", "info", "confirm", "mapping", "save") is about to show.
  virtual void Dialog(std::string_view kind, std::string_view text) = 0;
};

}  // namespace calverin::ui
