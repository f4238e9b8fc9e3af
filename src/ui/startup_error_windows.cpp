#include <windows.h>

#include "core/winutf.h"
#include "ui/startup_error.h"

namespace calverin::ui {

void ShowStartupError(std::string_view text) {
  auto wide = Utf8ToWide(text);
  // MB_ICONERROR | MB_OK (0x10), no owner window; the answer does not matter.
  (void)MessageBoxW(nullptr, wide ? wide->c_str() : L"", L"Calverin Print Agent", MB_ICONERROR | MB_OK);
}

}  // namespace calverin::ui
