#include <wx/utils.h>

#include "ui/single_instance.h"

namespace calverin::ui {

std::string InstanceAddress(const std::string& name) {
  // DDE service names are per desktop session.
  return name + "-" + wxGetUserId().utf8_string();
}

}  // namespace calverin::ui
