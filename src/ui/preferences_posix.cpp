#include <wx/fileconf.h>
#include <wx/stdpaths.h>

#include "ui/application.h"
#include "ui/preferences.h"

namespace calverin::ui {

wxConfigBase* OpenPreferences() {
  // Named here in full: left to wxFileConfig, the dots of the identifier would be taken for
  // an extension and the file would be "com.calverin.conf".
  wxStandardPaths::Get().SetFileLayout(wxStandardPaths::FileLayout_XDG);
  const wxString file = wxStandardPaths::Get().GetUserConfigDir() + "/" + kAppId + ".conf";
  return new wxFileConfig(kAppId, wxEmptyString, file, wxEmptyString, wxCONFIG_USE_LOCAL_FILE);
}

}  // namespace calverin::ui
