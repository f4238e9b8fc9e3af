// Which transport a printer's connection type takes. The cloud names connection types in
// free text; the printer manager picks a driver by them and the desktop program shows the
// queue mapping for the spooler's printers, so both read them through this one rule.
#pragma once

#include <string_view>

namespace calverin::model {

enum class Transport {
  kUnsupported,
  kNetwork,  // "tcp", "wifi", "network", "ethernet": raw TCP to the printer
  kSpooler,  // "usb", "windows", "windows_usb": a local print queue mapped by the operator
};

// The transport of a connection type, matched without regard to ASCII letter case and
// otherwise exactly (no white space is trimmed).
Transport TransportOf(std::string_view connectionType);

}  // namespace calverin::model
