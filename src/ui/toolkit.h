// Settings of the platform's toolkit that the program makes for itself before it starts.
#pragma once

class wxTaskBarIcon;

namespace calverin::ui {

// Call before the toolkit starts, while the process has one thread.
void PrepareToolkit();

// Desktop notifications come from the program's tray icon where the platform shows them as
// that icon's balloons (Windows); elsewhere the desktop's own notifications serve. UI thread.
void NotifyFromTray(wxTaskBarIcon* tray);

}  // namespace calverin::ui
