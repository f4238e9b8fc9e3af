// The five pages as widgets, each built afresh from its model.
//
// UI thread only (checked in debug builds: ui_thread.h).
#pragma once

#include <functional>
#include <string>

#include <wx/textctrl.h>
#include <wx/window.h>

#include "desktop/actions.h"
#include "desktop/pages.h"

namespace calverin::ui {

// What the pages' controls do, and how they are named for a probe.
struct PageHooks {
  desktop::Actions& actions;
  // The operator picked the language option with this text.
  std::function<void(const std::string& optionText)> languageChosen;
  // The pairing button (or Enter in the code entry).
  std::function<void()> pairPressed;
  // Registers a control under a name (a no-op without a probe).
  std::function<void(wxWindow*, std::string)> name;
};

// `width` is the content area's width in pixels, for wrapping long texts.
wxWindow* OverviewView(wxWindow* parent, const desktop::OverviewPage& page, int width, const PageHooks& hooks);
wxWindow* PrintersView(wxWindow* parent, const desktop::PrintersPage& page, int width, const PageHooks& hooks);
wxWindow* TasksView(wxWindow* parent, const desktop::TasksPage& page, int width, const PageHooks& hooks);
wxWindow* SettingsView(wxWindow* parent, const desktop::SettingsPage& page, int width, const PageHooks& hooks);
// What the pairing entry holds across rebuilds: a half-typed code is not lost when a poll
// rebuilds the page. Each page makes an entry of its own from it; no control moves between
// pages (a control parked outside the page disturbed the frame's layout, and a native entry
// moved to a new parent is not one every platform handles alike).
struct PairEntry {
  wxString text;
  long insertion = 0;
  wxTextCtrl* control = nullptr;  // the shown page's entry
};

// The pairing card, centred; its entry starts from `entry` and is stored in it.
wxWindow* PairingView(wxWindow* parent, const desktop::PairingPage& page, PairEntry& entry, const PageHooks& hooks);

}  // namespace calverin::ui
