#include <wx/stdpaths.h>
#include <wx/utils.h>

#include "ui/single_instance.h"

namespace calverin::ui {

std::string InstanceAddress(const std::string& name) {
  // The runtime directory is private to the user (0700), so no one else can stand in for
  // the running instance; the configuration directory is the fallback.
  wxString dir;
  if (!wxGetEnv("XDG_RUNTIME_DIR", &dir) || dir.empty()) dir = wxStandardPaths::Get().GetUserConfigDir();
  return (dir + "/" + wxString::FromUTF8(name) + ".sock").utf8_string();
}

}  // namespace calverin::ui
