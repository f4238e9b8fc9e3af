// The program's pictures: the line icons of the buttons, drawn as vectors in the button's
// text colour at any size, and the embedded PNG images (application and tray icons).
#pragma once

#include <string_view>

#include <wx/bmpbndl.h>
#include <wx/graphics.h>

#include "desktop/pages.h"

namespace calverin::ui {

// Strokes `icon` into the square `box` with `colour`.
void DrawIcon(wxGraphicsContext& gc, desktop::Icon icon, const wxRect2DDouble& box, const wxColour& colour);

// An embedded PNG ("calverin-print-agent.png", "tray-normal.png", ...); an empty bundle for
// an unknown name.
wxBitmapBundle EmbeddedImage(std::string_view name);

}  // namespace calverin::ui
