#include "ui/toolkit.h"

#include <wx/notifmsg.h>
#include <wx/taskbar.h>

namespace calverin::ui {

// Native Win32 controls need nothing before they start.
void PrepareToolkit() {}

void NotifyFromTray(wxTaskBarIcon* tray) { wxNotificationMessage::UseTaskBarIcon(tray); }

}  // namespace calverin::ui
