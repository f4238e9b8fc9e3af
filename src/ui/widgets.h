// The building blocks of every page: the card surface, buttons that can carry the theme's
// fill colours on every platform, labels with emphasis, and the composite blocks (page
// title, status, metric and alert cards, step badges).
//
// UI thread only (checked in debug builds: ui_thread.h).
#pragma once

#include <functional>
#include <string>

#include <wx/control.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "desktop/pages.h"

namespace calverin::ui {

// A panel that only paints and holds: it never takes the keyboard focus itself, so that it
// is no invisible stop on the Tab key's way (a wxPanel without focusable children takes the
// focus by default); the Tab key still reaches the controls inside it.
class Surface : public wxPanel {
 public:
  explicit Surface(wxWindow* parent, const wxSize& size = wxDefaultSize)
      : wxPanel(parent, wxID_ANY, wxDefaultPosition, size, wxTAB_TRAVERSAL | wxBORDER_NONE) {
    m_container.DisableSelfFocus();
  }
};

// White with a 1-unit border in the separator colour and square corners; children go into
// content(), which insets them by the theme padding.
class Card : public Surface {
 public:
  explicit Card(wxWindow* parent, int orient = wxVERTICAL);
  wxBoxSizer* content() const { return content_; }

 private:
  void onPaint(wxPaintEvent& event);
  wxBoxSizer* content_;
};

// A button drawn by the program: native buttons cannot take fill colours on every
// platform. Prominent is filled with the primary colour, danger with the error colour, low
// has no fill until hovered or focused, plain a light fill. It takes the keyboard focus and
// answers Space and Enter like a native button, and sends wxEVT_BUTTON.
class FlatButton : public wxControl {
 public:
  FlatButton(wxWindow* parent, const std::string& label, desktop::Icon icon = desktop::Icon::kNone,
             desktop::ButtonStyle style = desktop::ButtonStyle::kPlain, bool leading = false);

  bool AcceptsFocus() const override { return IsEnabled(); }
  bool Enable(bool enable = true) override;

  // Whether the operator works the window with the keyboard (a key pressed since the last
  // mouse button): the focus ring shows only then, as on the system's own buttons.
  static void NoteKeyboard(bool keyboard);

 protected:
  wxSize DoGetBestClientSize() const override;

 private:
  void onPaint(wxPaintEvent& event);
  void onKey(wxKeyEvent& event);
  void click();

  wxString text_;
  desktop::Icon icon_;
  desktop::ButtonStyle style_;
  bool leading_;  // text at the leading edge instead of centred
  bool hover_ = false;
  bool pressed_ = false;
};

// A label with the model's text, emphasis and weight; wrapped at `wrapWidth` pixels when
// that is positive.
wxStaticText* MakeLabel(wxWindow* parent, const desktop::Label& label, int wrapWidth = 0);

// The page's bold title with an optional plain subtitle beneath.
wxSizer* PageTitle(wxWindow* parent, const std::string& title, const std::string& subtitle = {});
Card* StatusCardView(wxWindow* parent, const desktop::StatusCard& card);
Card* MetricCardView(wxWindow* parent, const desktop::MetricCard& card);
// An accent bar of the kind's colour beside the message, wrapped to fit `width`, with the
// details line beneath it and the alert's button, which runs `onAction`, at its end.
Card* AlertCardView(wxWindow* parent, const desktop::Alert& alert, int width,
                    std::function<void(desktop::AlertAction)> onAction = {});
wxSizer* StepBadgeView(wxWindow* parent, const desktop::StepBadge& badge);

}  // namespace calverin::ui
