// What assistive technology reads of one of the program's windows: its role and name, as
// the platform's accessibility interface answers. Nothing where the probe does not read it
// (Linux, whose tree the smoke test reads over AT-SPI instead).
#pragma once

#include <optional>
#include <string>

#include <wx/window.h>

struct AccessibleReading {
  long role = 0;  // ROLE_SYSTEM_* on Windows
  std::string name;
};

std::optional<AccessibleReading> ReadAccessible(wxWindow* window);
