// Microsoft Active Accessibility, as a screen reader asks a window: its IAccessible, then the
// role and name of the window itself.
#include "probe_accessible.h"

#include <windows.h>
#include <oleacc.h>

std::optional<AccessibleReading> ReadAccessible(wxWindow* window) {
  IAccessible* accessible = nullptr;
  // OBJID_CLIENT asks for the object of the client area. On success the interface holds a
  // reference, which Release gives back at the end.
  if (AccessibleObjectFromWindow(static_cast<HWND>(window->GetHWND()), static_cast<DWORD>(OBJID_CLIENT),
                                 IID_IAccessible, reinterpret_cast<void**>(&accessible)) != S_OK ||
      accessible == nullptr) {
    return std::nullopt;
  }
  VARIANT self;
  VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  AccessibleReading reading;
  VARIANT role;
  VariantInit(&role);
  // A role may also arrive as a string; then, as on failure, reading.role keeps its 0.
  if (accessible->get_accRole(self, &role) == S_OK && role.vt == VT_I4) reading.role = role.lVal;
  VariantClear(&role);
  BSTR name = nullptr;
  if (accessible->get_accName(self, &name) == S_OK && name != nullptr) {
    const int length = SysStringLen(name);
    // The first call has no buffer and returns the size, the second fills it. As the length is
    // passed, no terminating null is counted: "Pair" gives 4 bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, name, length, nullptr, 0, nullptr, nullptr);
    reading.name.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, name, length, reading.name.data(), bytes, nullptr, nullptr);
    SysFreeString(name);
  }
  accessible->Release();
  return reading;
}
