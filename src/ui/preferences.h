// The per-user preference store under the application identifier: the registry key
// HKEY_CURRENT_USER\Software\com.calverin.printagent on Windows, the file
// $XDG_CONFIG_HOME/com.calverin.printagent.conf (~/.config by default) elsewhere.
#pragma once

#include <wx/confbase.h>

namespace calverin::ui {

// A new store; the caller owns it.
wxConfigBase* OpenPreferences();

}  // namespace calverin::ui
