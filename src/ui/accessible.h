// What assistive technologies (screen readers, the accessibility tree) learn of the
// program's own controls. The buttons the program draws are plain windows to the toolkit,
// which announces them as unnamed panels; these calls give them their role and name. The
// native controls (entries, select boxes) have their role already and get a name here.
//
// UI thread only (checked in debug builds: ui_thread.h). Platform units: accessible_posix.cpp
// (ATK, beneath GTK) and accessible_windows.cpp (Microsoft Active Accessibility through
// wxAccessible).
#pragma once

#include <functional>

#include <wx/string.h>
#include <wx/window.h>

namespace calverin::ui {

// `button` is announced as a push button named by its label; its default action is `press`.
void AccessibleButton(wxWindow* button, std::function<void()> press);
// The name `control` is announced by.
void AccessibleName(wxWindow* control, const wxString& name);

}  // namespace calverin::ui
