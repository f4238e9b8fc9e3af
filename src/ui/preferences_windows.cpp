#include <wx/msw/regconf.h>

#include "ui/application.h"
#include "ui/preferences.h"

namespace calverin::ui {

wxConfigBase* OpenPreferences() { return new wxRegConfig(kAppId); }

}  // namespace calverin::ui
