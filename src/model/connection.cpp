#include "model/connection.h"

#include <initializer_list>

#include "core/strings.h"

namespace calverin::model {
namespace {

bool oneOf(std::string_view type, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (strings::EqualFold(type, name)) return true;
  }
  return false;
}

}  // namespace

Transport TransportOf(std::string_view connectionType) {
  if (oneOf(connectionType, {"tcp", "wifi", "network", "ethernet"})) return Transport::kNetwork;
  if (oneOf(connectionType, {"usb", "windows", "windows_usb"})) return Transport::kSpooler;
  return Transport::kUnsupported;
}

}  // namespace calverin::model
