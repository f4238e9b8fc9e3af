#include "ui/theme.h"

#include <wx/settings.h>

namespace calverin::ui::theme {
namespace {

// Takes 0xRRGGBB and masks off higher bits: 0x2F66ED gives red 47, green 102, blue 237.
wxColour Rgb(uint32_t rgb) { return wxColour((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

}  // namespace

wxColour Color(std::string_view name) {
  if (name == "primary" || name == "focus") return Rgb(0x2F66ED);
  if (name == "background") return Rgb(0xF6F8FC);
  if (name == "foreground") return Rgb(0x161F30);
  if (name == "disabled" || name == "placeholder") return Rgb(0x657084);
  if (name == "separator") return Rgb(0xDDE2EC);
  if (name == "success") return Rgb(desktop::AlertAccent(desktop::AlertKind::kSuccess));
  if (name == "warning") return Rgb(desktop::AlertAccent(desktop::AlertKind::kWarning));
  if (name == "error") return Rgb(desktop::AlertAccent(desktop::AlertKind::kError));
  if (name == "hover") return wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT);
  if (name == "button") return wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
  if (name == "selection") return wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
  // A misspelt name also ends here, so it shows as the window colour rather than as an error.
  return wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
}

int Size(std::string_view name) {
  if (name == "text") return 15;
  if (name == "padding") return 12;
  if (name == "scrollbar") return wxSystemSettings::GetMetric(wxSYS_VSCROLL_X);
  return 4;
}

wxColour EmphasisColor(desktop::Emphasis emphasis) {
  switch (emphasis) {
    case desktop::Emphasis::kPrimary: return Color("primary");
    case desktop::Emphasis::kSubdued: return Color("disabled");
    // Text in the status colours: darker shades of the accents, which are too light for
    // reading on white (2.4:1 to 3.8:1); these reach 5:1 or more on white and on the
    // page's background.
    case desktop::Emphasis::kSuccess: return Rgb(kSuccessText);
    case desktop::Emphasis::kWarning: return Rgb(kWarningText);
    case desktop::Emphasis::kError: return Rgb(kErrorText);
    default: return Color("foreground");
  }
}

wxColour AccentColor(desktop::AlertKind kind) { return Rgb(desktop::AlertAccent(kind)); }

wxFont TextFont(const wxWindow* window, bool bold) {
  wxFont font = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
  // Width 0 lets the toolkit pick the width that suits the height. The height follows the window's
  // scale: 15 units become 30 pixels at 200%.
  font.SetPixelSize(wxSize(0, window->FromDIP(Size("text"))));
  if (bold) font.MakeBold();
  return font;
}

int Padding(const wxWindow* window) { return window->FromDIP(Size("padding")); }

}  // namespace calverin::ui::theme
