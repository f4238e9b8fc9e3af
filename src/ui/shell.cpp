#include "ui/shell.h"

#include <wx/image.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>

#include "calverin/build_settings.h"
#include "desktop/pages.h"
#include "ui/application.h"
#include "ui/icons.h"
#include "ui/pages.h"
#include "ui/probe.h"
#include "ui/theme.h"
#include "ui/ui_thread.h"
#include "ui/widgets.h"

namespace calverin::ui {
namespace {

constexpr const char* kTitle = "Calverin Print Agent";

// The names the probe receives. The default matches showPage, which also falls back to the pairing
// model.
const char* ViewName(desktop::View view) {
  switch (view) {
    case desktop::View::kOverview: return "overview";
    case desktop::View::kPrinters: return "printers";
    case desktop::View::kTasks: return "tasks";
    case desktop::View::kSettings: return "settings";
    default: return "pairing";
  }
}

const char* PageName(desktop::Page page) {
  switch (page) {
    case desktop::Page::kPrinters: return "printers";
    case desktop::Page::kTasks: return "tasks";
    case desktop::Page::kSettings: return "settings";
    default: return "overview";
  }
}

wxWindow* Separator(wxWindow* parent, int orient) {
  auto* line = new Surface(parent, wxSize(1, 1));
  line->SetBackgroundColour(theme::Color("separator"));
  line->SetMinSize(orient == wxHORIZONTAL ? wxSize(-1, 1) : wxSize(1, -1));
  return line;
}

}  // namespace

MainFrame::MainFrame(Application& app)
    : wxFrame(nullptr, wxID_ANY, kTitle), app_(app) {
  CheckUiThread();
  SetIcons(wxIconBundle(EmbeddedImage("calverin-print-agent.png").GetIcon(wxSize(256, 256))));
  SetBackgroundColour(theme::Color("background"));
  SetForegroundColour(theme::Color("foreground"));
  SetFont(theme::TextFont(this));
  root_ = new Surface(this);
  root_->SetBackgroundColour(theme::Color("background"));
  // The frame lays its content out by a sizer: a frame fills its only child by itself, but
  // the pairing entry parked here while no page shows it is a second child, and without the
  // sizer the content then kept its first size whatever the window's.
  auto* fill = new wxBoxSizer(wxVERTICAL);
  fill->Add(root_, 1, wxEXPAND);
  SetSizer(fill);
  SetClientSize(FromDIP(wxSize(1060, 700)));
  SetMinClientSize(FromDIP(wxSize(640, 480)));
}

void MainFrame::RefreshShell() {
  CheckUiThread();
  const std::string focused = focusedName();
  keepPairCode();
  Freeze();
  root_->DestroyChildren();
  content_ = nullptr;
  page_ = nullptr;
  shownModel_.reset();
  named_.clear();

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(header(root_), 0, wxEXPAND);
  column->Add(Separator(root_, wxHORIZONTAL), 0, wxEXPAND);
  auto* body = new wxBoxSizer(wxHORIZONTAL);
  body->Add(sidebar(root_), 0, wxEXPAND);
  body->Add(Separator(root_, wxVERTICAL), 0, wxEXPAND);
  content_ = new Surface(root_);
  content_->SetBackgroundColour(theme::Color("background"));
  content_->SetSizer(new wxBoxSizer(wxVERTICAL));
  // Long texts are wrapped for the width they were built at; a new width rebuilds the page.
  content_->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
    event.Skip();
    const int width = event.GetSize().x;
    if (laidOutWidth_ != 0 && std::abs(width - laidOutWidth_) > FromDIP(8)) {
      laidOutWidth_ = width;
      CallAfter([this] { RefreshContent(/*force=*/true); });
    }
  });
  body->Add(content_, 1, wxEXPAND);
  column->Add(body, 1, wxEXPAND);
  root_->SetSizer(column);
  root_->Layout();
  Layout();
  showPage(/*force=*/true);
  Thaw();
  restoreFocus(focused);
  reportShown();
}

void MainFrame::RefreshContent(bool force) {
  CheckUiThread();
  if (content_ == nullptr) return;
  const std::string focused = focusedName();
  Freeze();
  const bool rebuilt = showPage(force);
  Thaw();
  if (!rebuilt) return;
  restoreFocus(focused);
  reportShown();
}

std::string MainFrame::focusedName() const {
  const wxWindow* focus = wxWindow::FindFocus();
  for (const auto& [name, window] : named_) {
    if (window == focus) return name;
  }
  return {};
}

void MainFrame::restoreFocus(const std::string& name) {
  // The rebuilt page's control of the same name takes the focus back: the operator's place
  // on the Tab key's way survives the rebuilds that every poll with news brings.
  if (name.empty()) return;
  for (const auto& [n, window] : named_) {
    if (n == name && window->IsShownOnScreen() && window->IsEnabled()) {
      window->SetFocus();
      return;
    }
  }
}

wxWindow* MainFrame::header(wxWindow* parent) {
  const desktop::Shell shell = desktop::ShellModel(app_.page(), app_.state().Translator(), build::kVersion);
  auto* band = new Surface(parent);
  band->SetBackgroundColour(theme::White());
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  const wxSize iconSize = band->FromDIP(wxSize(42, 42));
  // Scaled once here: the icon exists only at 256 x 256.
  wxImage picture = EmbeddedImage("calverin-print-agent.png").GetBitmap(wxSize(256, 256)).ConvertToImage();
  picture.Rescale(iconSize.x, iconSize.y, wxIMAGE_QUALITY_HIGH);
  auto* icon = new wxStaticBitmap(band, wxID_ANY, wxBitmapBundle::FromBitmap(wxBitmap(picture)));
  icon->SetMinSize(iconSize);
  row->Add(icon, 0, wxALIGN_CENTER_VERTICAL);
  row->Add(MakeLabel(band, {shell.appName, desktop::Emphasis::kPlain, true}), 0, wxALIGN_CENTER_VERTICAL | wxLEFT,
           theme::Padding(band));
  row->AddStretchSpacer();
  wxWindow* version = MakeLabel(band, {shell.version, desktop::Emphasis::kSubdued});
  named(version, "header.version");
  row->Add(version, 0, wxALIGN_CENTER_VERTICAL);
  auto* inset = new wxBoxSizer(wxVERTICAL);
  inset->Add(row, 1, wxEXPAND | wxALL, theme::Padding(band));
  band->SetSizer(inset);
  return band;
}

wxWindow* MainFrame::sidebar(wxWindow* parent) {
  const desktop::Shell shell = desktop::ShellModel(app_.page(), app_.state().Translator(), build::kVersion);
  auto* side = new Surface(parent);
  side->SetBackgroundColour(theme::Sidebar());
  side->SetMinSize(wxSize(side->FromDIP(theme::kSidebarMinWidth), -1));
  auto* column = new wxBoxSizer(wxVERTICAL);
  for (const auto& nav : shell.nav) {
    auto* button = new FlatButton(side, nav.text, nav.icon, nav.style, /*leading=*/true);
    const desktop::Page page = nav.page;
    button->Bind(wxEVT_BUTTON, [this, page](wxCommandEvent&) {
      // The shell is rebuilt, and this button with it: leave its handler first.
      CallAfter([this, page] {
        app_.SetPage(page);
        RefreshShell();
      });
    });
    named(button, std::string("nav.") + PageName(nav.page));
    column->Add(button, 0, wxEXPAND | wxBOTTOM, side->FromDIP(4));
  }
  column->AddStretchSpacer();
  auto* inset = new wxBoxSizer(wxVERTICAL);
  inset->Add(column, 1, wxEXPAND | wxALL, theme::Padding(side));
  side->SetSizer(inset);
  return side;
}

bool MainFrame::showPage(bool force) {
  const model::ServiceSnapshot snapshot = app_.state().CurrentSnapshot();
  const locale::Translator t = app_.state().Translator();
  const desktop::View view = desktop::Route(app_.page(), snapshot);
  const int width = content_->GetClientSize().x;
  PageModel model = [&]() -> PageModel {
    switch (view) {
      case desktop::View::kOverview: return desktop::OverviewModel(snapshot, t);
      case desktop::View::kPrinters: return desktop::PrintersModel(snapshot, t);
      case desktop::View::kTasks: return desktop::TasksModel(snapshot, t);
      case desktop::View::kSettings:
        return desktop::SettingsModel(snapshot, t, app_.state().LangCode(), build::kVersion);
      default: return desktop::PairingModel(t);
    }
  }();
  if (!force && page_ != nullptr && shownModel_ == model && width == laidOutWidth_) return false;

  keepPairCode();
  if (page_ != nullptr) {
    content_->GetSizer()->Detach(page_);
    page_->Destroy();
    page_ = nullptr;
  }
  // Named controls of the header and sidebar stay; those of the old page go.
  std::erase_if(named_, [](const auto& n) { return !n.first.starts_with("nav.") && !n.first.starts_with("header."); });
  laidOutWidth_ = width;
  PageHooks hooks{
      .actions = app_.actions(),
      .languageChosen = [this](const std::string& text) { app_.ChangeLanguage(text); },
      .pairPressed = [this] { app_.PairPressed(); },
      .name = [this](wxWindow* w, std::string name) { named(w, std::move(name)); },
  };
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, desktop::OverviewPage>) {
          page_ = OverviewView(content_, m, width, hooks);
        } else if constexpr (std::is_same_v<M, desktop::PrintersPage>) {
          page_ = PrintersView(content_, m, width, hooks);
        } else if constexpr (std::is_same_v<M, desktop::TasksPage>) {
          page_ = TasksView(content_, m, width, hooks);
        } else if constexpr (std::is_same_v<M, desktop::SettingsPage>) {
          page_ = SettingsView(content_, m, width, hooks);
        } else {
          page_ = PairingView(content_, m, pairEntry_, hooks);
        }
      },
      model);
  shownModel_ = std::move(model);
  view_ = ViewName(view);
  content_->GetSizer()->Add(page_, 1, wxEXPAND);
  content_->Layout();
  return true;
}

void MainFrame::keepPairCode() {
  if (pairEntry_.control == nullptr) return;
  pairEntry_.text = pairEntry_.control->GetValue();
  pairEntry_.insertion = pairEntry_.control->GetInsertionPoint();
  pairEntry_.control = nullptr;  // it goes with its page
}

std::string MainFrame::PairCodeText() const {
  CheckUiThread();
  return (pairEntry_.control != nullptr ? pairEntry_.control->GetValue() : pairEntry_.text).utf8_string();
}

void MainFrame::ClearPairCode() {
  CheckUiThread();
  pairEntry_.text.clear();
  pairEntry_.insertion = 0;
  if (pairEntry_.control != nullptr) pairEntry_.control->Clear();
}

void MainFrame::named(wxWindow* window, std::string name) { named_.emplace_back(std::move(name), window); }

void MainFrame::reportShown() {
  Probe* probe = app_.probe();
  if (probe == nullptr) return;
  // Report once the new page has its final place on the screen.
  CallAfter([this, probe] {
    NamedRects rects{{"window", wxRect(wxPoint(0, 0), GetClientSize())}};
    for (const auto& [name, window] : named_) {
      // Placed through the parents' positions, which the layout has just set, rather than
      // through the screen: the toolkit learns where a window is on the screen only later,
      // from the window manager, and a busy one answers late.
      wxPoint at;
      for (const wxWindow* w = window; w != nullptr && w != this; w = w->GetParent()) at += w->GetPosition();
      rects.emplace_back(name, wxRect(at, window->GetSize()));
    }
    probe->Shown(view_, rects);
    probe->Controls(named_);
  });
}

}  // namespace calverin::ui
