// wx/config.h brings the registry store with the declarations it leans on.
#include <wx/config.h>

#include "ui/application.h"
#include "ui/preferences.h"

namespace calverin::ui {

wxConfigBase* OpenPreferences() { return new wxRegConfig(kAppId); }

}  // namespace calverin::ui
