// The program's look: the colour and size overrides, the card surface's colours and the
// colours of the emphasis levels. Everything the overrides do not name comes from the
// system's own settings (light or dark), as the toolkit would draw it.
#pragma once

#include <cstdint>
#include <string_view>

#include <wx/colour.h>
#include <wx/font.h>
#include <wx/window.h>

#include "desktop/pages.h"

namespace calverin::ui::theme {

// Named colours: "primary", "focus", "background", "foreground", "disabled", "placeholder"
// and "separator" are fixed; "success", "warning" and "error" are the alert accents; any
// other name is the system's colour of that role ("button", "hover", ...).
wxColour Color(std::string_view name);
// Named sizes in device-independent units: "text" 15, "padding" 12; others the system's.
int Size(std::string_view name);

// Surfaces the pages paint directly.
inline wxColour White() { return wxColour(0xFF, 0xFF, 0xFF); }
inline wxColour Sidebar() { return wxColour(0xEE, 0xF2, 0xFA); }
inline wxColour CardBorder() { return Color("separator"); }
inline constexpr int kSidebarMinWidth = 210;

// Text colours of the status emphasis levels, and the fill of the danger button (white text
// on it reads at 5.6:1).
inline constexpr uint32_t kSuccessText = 0x137A4A;
inline constexpr uint32_t kWarningText = 0x8A5A00;
inline constexpr uint32_t kErrorText = 0xC42B38;
inline constexpr uint32_t kDangerFill = kErrorText;
// A disabled button: the "disabled" colour on this fill reads at 4.6:1.
inline constexpr uint32_t kDisabledFill = 0xF3F5F9;

wxColour EmphasisColor(desktop::Emphasis emphasis);
wxColour AccentColor(desktop::AlertKind kind);

// The text font at the theme's size, for `window` (its DPI).
wxFont TextFont(const wxWindow* window, bool bold = false);
// The padding for `window`, in its pixels.
int Padding(const wxWindow* window);

}  // namespace calverin::ui::theme
