#include "ui/toolkit.h"

namespace calverin::ui {

// Native Win32 controls need nothing before they start.
void PrepareToolkit() {}

}  // namespace calverin::ui
