// The five pages as widgets, each built afresh from its model.
//
// UI thread only.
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
// The pairing card, centred. `pairCode` is created on the first call and moved into every
// later page, so a half-typed code survives rebuilds.
wxWindow* PairingView(wxWindow* parent, const desktop::PairingPage& page, wxTextCtrl*& pairCode,
                      const PageHooks& hooks);

}  // namespace calverin::ui
