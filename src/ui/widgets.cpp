#include "ui/widgets.h"

#include <algorithm>
#include <memory>

#include <wx/dcbuffer.h>
#include <wx/graphics.h>

#include "ui/accessible.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/ui_thread.h"

namespace calverin::ui {
namespace {

using desktop::ButtonStyle;

wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// `colour` mixed with white; amount 0 keeps it, 1 gives white.
wxColour Lighter(const wxColour& colour, double amount) {
  // The cast drops the fraction: 47 at amount 0.85 is 47 + 208 * 0.85 = 223.8, stored as 223. An
  // amount outside 0 to 1 would leave the byte range.
  auto mix = [&](unsigned char c) { return static_cast<unsigned char>(c + (255 - c) * amount); };
  return wxColour(mix(colour.Red()), mix(colour.Green()), mix(colour.Blue()));
}
// Mixes towards black, with the same range for amount: 237 at 0.1 is 213.3, stored as 213.
wxColour Darker(const wxColour& colour, double amount) {
  auto mix = [&](unsigned char c) { return static_cast<unsigned char>(c * (1 - amount)); };
  return wxColour(mix(colour.Red()), mix(colour.Green()), mix(colour.Blue()));
}

}  // namespace

// ---- Card

Card::Card(wxWindow* parent, int orient) : Surface(parent) {
  SetBackgroundColour(theme::White());
  content_ = new wxBoxSizer(orient);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(content_, 1, wxEXPAND | wxALL, theme::Padding(this));
  SetSizer(outer);
  Bind(wxEVT_PAINT, &Card::onPaint, this);
}

void Card::onPaint(wxPaintEvent&) {
  wxPaintDC dc(this);
  dc.SetPen(wxPen(theme::CardBorder(), 1));
  dc.SetBrush(*wxTRANSPARENT_BRUSH);
  dc.DrawRectangle(wxPoint(0, 0), GetClientSize());
}

// ---- FlatButton

namespace {
bool keyboardInUse = false;  // UI thread only; the first key press sets it
}  // namespace

void FlatButton::NoteKeyboard(bool keyboard) {
  CheckUiThread();
  keyboardInUse = keyboard;
}

FlatButton::FlatButton(wxWindow* parent, const std::string& label, desktop::Icon icon, ButtonStyle style, bool leading)
    : wxControl(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE | wxWANTS_CHARS),
      text_(Wx(label)),
      icon_(icon),
      style_(style),
      leading_(leading) {
  SetLabel(text_);  // the accessible name
  AccessibleButton(this, [this] { click(); });
  SetBackgroundStyle(wxBG_STYLE_PAINT);
  SetCursor(wxCursor(wxCURSOR_HAND));
  Bind(wxEVT_PAINT, &FlatButton::onPaint, this);
  Bind(wxEVT_ENTER_WINDOW, [this](wxMouseEvent&) {
    hover_ = true;
    Refresh();
  });
  Bind(wxEVT_LEAVE_WINDOW, [this](wxMouseEvent&) {
    hover_ = false;
    Refresh();
  });
  Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent&) {
    pressed_ = true;
    SetFocus();
    if (!HasCapture()) CaptureMouse();
    Refresh();
  });
  Bind(wxEVT_LEFT_UP, [this](wxMouseEvent& event) {
    if (HasCapture()) ReleaseMouse();
    const bool fire = pressed_ && GetClientRect().Contains(event.GetPosition());
    pressed_ = false;
    Refresh();
    if (fire) click();
  });
  Bind(wxEVT_MOUSE_CAPTURE_LOST, [this](wxMouseCaptureLostEvent&) {
    pressed_ = false;
    Refresh();
  });
  Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
    Refresh();
    e.Skip();
  });
  Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
    Refresh();
    e.Skip();
  });
  Bind(wxEVT_KEY_DOWN, &FlatButton::onKey, this);
  InvalidateBestSize();
}

bool FlatButton::Enable(bool enable) {
  const bool changed = wxControl::Enable(enable);
  SetCursor(enable ? wxCursor(wxCURSOR_HAND) : wxNullCursor);
  Refresh();
  return changed;
}

wxSize FlatButton::DoGetBestClientSize() const {
  wxClientDC dc(const_cast<FlatButton*>(this));
  dc.SetFont(GetFont());
  // An empty label is measured as "Ag", so a button with just an icon keeps the height of a text
  // button.
  const wxSize text = dc.GetTextExtent(text_.empty() ? wxString("Ag") : text_);
  // The 18 and 8 units are used again in onPaint and have to change together. At 100% scale, a 60
  // by 17 text with an icon needs 60 + 26 + 24 = 110 by 18 + 16 = 34 pixels.
  const int icon = icon_ == desktop::Icon::kNone ? 0 : FromDIP(18) + (text_.empty() ? 0 : FromDIP(8));
  return wxSize(text.x + icon + 2 * theme::Padding(this), std::max(text.y, FromDIP(18)) + FromDIP(16));
}

void FlatButton::onKey(wxKeyEvent& event) {
  switch (event.GetKeyCode()) {
    case WXK_SPACE:
    case WXK_RETURN:
    case WXK_NUMPAD_ENTER:
      click();
      break;
    case WXK_TAB:
      // wxWANTS_CHARS brings Tab to this control instead of the usual navigation, so the focus
      // must be moved by hand or it would be stuck here.
      Navigate(event.ShiftDown() ? wxNavigationKeyEvent::IsBackward : wxNavigationKeyEvent::IsForward);
      break;
    default:
      event.Skip();
  }
}

void FlatButton::click() {
  // Guards the mouse and the keyboard path alike.
  if (!IsEnabled()) return;
  wxCommandEvent event(wxEVT_BUTTON, GetId());
  event.SetEventObject(this);
  ProcessWindowEvent(event);
}

void FlatButton::onPaint(wxPaintEvent&) {
  wxAutoBufferedPaintDC dc(this);
  dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
  dc.Clear();
  std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
  if (!gc) return;

  const wxColour primary = theme::Color("primary");
  const wxColour foreground = theme::Color("foreground");
  const bool enabled = IsEnabled();
  const bool focused = HasFocus();
  wxColour fill, ink;
  bool filled = true;
  switch (style_) {
    case ButtonStyle::kProminent:
      fill = pressed_ ? Darker(primary, 0.2) : hover_ ? Darker(primary, 0.1) : primary;
      ink = theme::White();
      break;
    case ButtonStyle::kDanger: {
      const wxColour error(theme::kDangerFill >> 16, (theme::kDangerFill >> 8) & 0xFF, theme::kDangerFill & 0xFF);
      fill = pressed_ ? Darker(error, 0.2) : hover_ ? Darker(error, 0.1) : error;
      ink = theme::White();
      break;
    }
    case ButtonStyle::kLow:
      filled = hover_ || pressed_ || focused;
      fill = Lighter(primary, pressed_ ? 0.75 : 0.85);
      ink = foreground;
      break;
    default:
      fill = pressed_ ? wxColour(0xD5, 0xDB, 0xE7) : hover_ ? wxColour(0xDE, 0xE3, 0xEE) : wxColour(0xE8, 0xEC, 0xF4);
      ink = foreground;
      break;
  }
  if (!enabled) {
    filled = style_ != ButtonStyle::kLow;
    fill = wxColour(theme::kDisabledFill >> 16, (theme::kDisabledFill >> 8) & 0xFF, theme::kDisabledFill & 0xFF);
    ink = theme::Color("disabled");
  }

  const wxRect r = GetClientRect();
  const double radius = FromDIP(4);
  // Focused, the button is ringed in the foreground colour with a gap of the surface
  // between ring and fill: the ring stands out on the blue and red fills as on the light
  // ones (16:1 on white), where a darker shade of the fill did not.
  const bool ringed = focused && enabled && keyboardInUse;
  const double ring = ringed ? FromDIP(2) : 0;
  const double inset = ringed ? ring + FromDIP(2) : 0;
  if (filled) {
    gc->SetPen(*wxTRANSPARENT_PEN);
    gc->SetBrush(wxBrush(fill));
    gc->DrawRoundedRectangle(r.x + inset, r.y + inset, r.width - 2 * inset, r.height - 2 * inset,
                             std::max(0.0, radius - inset / 2));
  }
  if (ringed) {
    gc->SetPen(wxPen(theme::Color("foreground"), static_cast<int>(ring)));
    gc->SetBrush(*wxTRANSPARENT_BRUSH);
    gc->DrawRoundedRectangle(r.x + ring / 2, r.y + ring / 2, r.width - ring, r.height - ring, radius);
  }

  // The label goes through the device context, as the native controls draw theirs: that
  // text gets the system's font fallback (Chinese in a Latin interface font) and font
  // substitutes, which the graphics context does not have on every platform (GDI+).
  dc.SetFont(GetFont());
  const wxSize textSize = dc.GetTextExtent(text_);
  const int iconSize = icon_ == desktop::Icon::kNone ? 0 : FromDIP(18);
  const int gap = iconSize > 0 && !text_.empty() ? FromDIP(8) : 0;
  const int total = iconSize + gap + textSize.x;
  int x = leading_ ? theme::Padding(this) : (r.width - total) / 2;
  if (iconSize > 0) {
    DrawIcon(*gc, icon_, wxRect2DDouble(x, (r.height - iconSize) / 2.0, iconSize, iconSize), ink);
    x += iconSize + gap;
  }
  gc.reset();  // its drawing lands before the text's
  dc.SetTextForeground(ink);
  dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
  dc.DrawText(text_, x, (r.height - textSize.y) / 2);
}

// ---- labels and blocks

wxStaticText* MakeLabel(wxWindow* parent, const desktop::Label& label, int wrapWidth) {
  // The font goes first: the label measures its text when the text is set.
  auto* text = new wxStaticText(parent, wxID_ANY, wxEmptyString);
  text->SetFont(theme::TextFont(parent, label.bold));
  text->SetForegroundColour(theme::EmphasisColor(label.emphasis));
  // Texts are shown as they are: an "&" would otherwise mark a mnemonic.
  text->SetLabel(wxControl::EscapeMnemonics(Wx(label.text)));
  if (wrapWidth > 0) {
    // Wrap puts line breaks into the current label, so it has to follow SetLabel.
    text->Wrap(wrapWidth);
  } else {
    // GTK measures a label that is not shown yet with the font it had when created; the
    // text's own extent is the width it needs.
    wxClientDC dc(text);
    dc.SetFont(text->GetFont());
    // GetLabelText removes the mnemonic escapes, so an escaped "&&" is measured as the one
    // character shown.
    text->SetMinSize(dc.GetMultiLineTextExtent(text->GetLabelText()));
  }
  text->InvalidateBestSize();
  return text;
}

// The labels belong to the parent window, while the returned sizer belongs to nobody until the
// caller adds it to a layout.
wxSizer* PageTitle(wxWindow* parent, const std::string& title, const std::string& subtitle) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(MakeLabel(parent, {title, desktop::Emphasis::kPlain, true}));
  if (!subtitle.empty()) column->Add(MakeLabel(parent, {subtitle}), 0, wxTOP, parent->FromDIP(4));
  auto* inset = new wxBoxSizer(wxVERTICAL);
  inset->Add(column, 0, wxEXPAND | wxALL, theme::Padding(parent));
  return inset;
}

Card* StatusCardView(wxWindow* parent, const desktop::StatusCard& card) {
  auto* view = new Card(parent);
  const int gap = view->FromDIP(4);
  view->content()->Add(MakeLabel(view, {card.title, desktop::Emphasis::kPlain, true}));
  // The status is a complete label and brings its own emphasis, unlike the title and detail, which
  // are plain strings.
  view->content()->Add(MakeLabel(view, card.status), 0, wxTOP, gap);
  view->content()->Add(MakeLabel(view, {card.detail}), 0, wxTOP, gap);
  return view;
}

Card* MetricCardView(wxWindow* parent, const desktop::MetricCard& card) {
  auto* view = new Card(parent);
  view->content()->Add(MakeLabel(view, {card.number, desktop::Emphasis::kPlain, true}));
  view->content()->Add(MakeLabel(view, {card.label}), 0, wxTOP, view->FromDIP(4));
  return view;
}

Card* AlertCardView(wxWindow* parent, const desktop::Alert& alert, int width,
                    std::function<void(desktop::AlertAction)> onAction) {
  auto* view = new Card(parent, wxHORIZONTAL);
  auto* bar = new Surface(view, view->FromDIP(wxSize(5, 48)));
  bar->SetBackgroundColour(theme::AccentColor(alert.kind));
  bar->SetMinSize(view->FromDIP(wxSize(5, 48)));
  view->content()->Add(bar, 0, wxEXPAND);
  const int pad = theme::Padding(view);
  FlatButton* action = nullptr;
  if (alert.action != desktop::AlertAction::kNone) {
    action = new FlatButton(view, alert.actionText, desktop::Icon::kLogin, desktop::ButtonStyle::kProminent);
    action->Bind(wxEVT_BUTTON, [onAction, kind = alert.action](wxCommandEvent&) {
      if (onAction) onAction(kind);
    });
  }
  const int buttonWidth = action != nullptr ? action->GetBestSize().x + pad : 0;
  const int wrap = std::max(width - view->FromDIP(5) - 4 * pad - 2 - buttonWidth, view->FromDIP(120));
  auto* text = new wxBoxSizer(wxVERTICAL);
  text->Add(MakeLabel(view, {alert.message}, wrap));
  if (!alert.details.empty()) {
    text->Add(MakeLabel(view, {alert.details, desktop::Emphasis::kSubdued}, wrap), 0, wxTOP, view->FromDIP(4));
  }
  view->content()->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxALL, pad);
  if (action != nullptr) view->content()->Add(action, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, pad);
  return view;
}

wxSizer* StepBadgeView(wxWindow* parent, const desktop::StepBadge& badge) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(MakeLabel(parent, {badge.number, desktop::Emphasis::kPrimary, true}), 0, wxALIGN_CENTER_HORIZONTAL);
  column->Add(MakeLabel(parent, {badge.text}), 0, wxALIGN_CENTER_HORIZONTAL | wxTOP, parent->FromDIP(4));
  return column;
}

}  // namespace calverin::ui
