/*
 * Turns finished page models into wxWidgets windows: a view function builds a new widget tree
 * under the given parent and returns its top window, which the caller places in a sizer. The four
 * scrolling views share a frame that sets the background, the padding and the width long texts
 * wrap to, while the pairing view centres one card of fixed size. No code here updates a page
 * already built, so a change in the model means building another. Input leaves through the hooks,
 * either as a call on Actions or as a callback, and controls are registered by name while they are
 * being made.
 */
#include "ui/pages.h"

#include <algorithm>

#include <wx/choice.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>

#include "ui/accessible.h"
#include "ui/theme.h"
#include "ui/ui_thread.h"
#include "ui/widgets.h"

namespace calverin::ui {
namespace {

using desktop::ButtonStyle;
using desktop::Emphasis;
using desktop::Icon;

// The models hold UTF-8. A plain wxString conversion would read the bytes in the current locale's
// encoding and could garble translated text.
wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// The scrolling area of a page. It is no Tab stop of its own (its controls are, and it
// scrolls a control that takes the focus into view); the wheel and the scroll bar move it.
class ScrollingArea : public wxScrolledWindow {
 public:
  explicit ScrollingArea(wxWindow* parent)
      : wxScrolledWindow(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL) {
    // m_container is a protected member of the wx base class, so this call has to be made from a
    // derived class.
    m_container.DisableSelfFocus();
  }
};

// The common frame of the scrolling pages: a vertical list inset by the padding, as wide as
// the content area, scrolling when it is taller.
class ScrollingPage {
 public:
  ScrollingPage(wxWindow* parent, int width) {
    window_ = new ScrollingArea(parent);
    window_->SetBackgroundColour(theme::Color("background"));
    // A horizontal rate of 0 means the page never scrolls sideways, so texts have to be wrapped to
    // fit the width.
    window_->SetScrollRate(0, window_->FromDIP(12));
    list_ = new wxBoxSizer(wxVERTICAL);
    auto* outer = new wxBoxSizer(wxVERTICAL);
    outer->Add(list_, 1, wxEXPAND | wxALL, theme::Padding(window_));
    window_->SetSizer(outer);
    // Room for the page's own padding, the cards' padding and a scroll bar.
    inner_ = std::max(width - 2 * theme::Padding(window_) - theme::Size("scrollbar"), window_->FromDIP(300));
  }
  wxScrolledWindow* window() const { return window_; }
  // The width left for blocks, in pixels. Supposing a padding of 16 and a scroll bar of 12, a
  // width of 850 gives 850 - 32 - 12 = 806; a width of 300 would give 256 and is raised to 300 at
  // 100% scale.
  int innerWidth() const { return inner_; }
  // Too narrow for blocks side by side: they stack.
  bool narrow() const { return inner_ < window_->FromDIP(620); }
  void Add(wxWindow* w) { list_->Add(w, 0, wxEXPAND | wxBOTTOM, theme::Padding(window_)); }
  void Add(wxSizer* s) { list_->Add(s, 0, wxEXPAND | wxBOTTOM, theme::Padding(window_)); }
  // Call this after the last Add: FitInside takes the scrollable height from what the sizer holds
  // at that moment.
  wxWindow* Done() {
    window_->FitInside();
    return window_;
  }

 private:
  // The parent window owns this, and the window's sizer owns list_, so the ScrollingPage itself
  // can be a local that ends with the view function.
  wxScrolledWindow* window_;
  wxBoxSizer* list_;
  int inner_;
};

FlatButton* Button(wxWindow* parent, const std::string& text, Icon icon, ButtonStyle style,
                   std::function<void()> onTap) {
  auto* button = new FlatButton(parent, text, icon, style);
  // The handler keeps its own copy of the callback for the button's lifetime. It does not skip the
  // event, so the press stops here and does not travel up to the parent windows.
  button->Bind(wxEVT_BUTTON, [onTap = std::move(onTap)](wxCommandEvent&) { onTap(); });
  return button;
}

// Only the columns are fixed and rows are added as needed: five items in three columns make two
// rows. All cells share one size, that of the largest item.
wxGridSizer* Grid(wxWindow* parent, int columns) {
  const int gap = theme::Padding(parent);
  return new wxGridSizer(columns, gap, gap);
}

}  // namespace

wxWindow* OverviewView(wxWindow* parent, const desktop::OverviewPage& page, int width, const PageHooks& hooks) {
  CheckUiThread();
  ScrollingPage view(parent, width);
  wxWindow* w = view.window();
  view.Add(PageTitle(w, page.title, page.subtitle));
  auto* grid = Grid(w, view.narrow() ? 1 : 3);
  for (const auto& card : page.cards) grid->Add(StatusCardView(w, card), 1, wxEXPAND);
  view.Add(grid);
  // The handlers capture the Actions object, not `hooks`: the caller's PageHooks is a local that
  // is gone when a button is pressed. Actions must outlive the page.
  desktop::Actions& actions = hooks.actions;
  for (const auto& alert : page.alerts) {
    Card* card = AlertCardView(w, alert, view.innerWidth(), [&actions](desktop::AlertAction action) {
      if (action == desktop::AlertAction::kPairAgain) actions.PairAgain();
    });
    if (alert.action == desktop::AlertAction::kPairAgain) {
      // AlertCardView returns just the card, so its button is found by type. Only direct children
      // are searched; a button nested deeper would stay unnamed.
      for (wxWindow* child : card->GetChildren()) {
        if (dynamic_cast<FlatButton*>(child) != nullptr) hooks.name(child, "overview.pair_again");
      }
    }
    view.Add(card);
  }
  return view.Done();
}

wxWindow* PrintersView(wxWindow* parent, const desktop::PrintersPage& page, int width, const PageHooks& hooks) {
  CheckUiThread();
  ScrollingPage view(parent, width);
  wxWindow* w = view.window();
  desktop::Actions& actions = hooks.actions;

  auto* header = new wxBoxSizer(wxHORIZONTAL);
  header->Add(PageTitle(w, page.title), 1, wxALIGN_CENTER_VERTICAL);
  auto* detect = Button(w, page.detectText, Icon::kViewRefresh, ButtonStyle::kPlain, [&actions] { actions.DetectPrinters(); });
  hooks.name(detect, "printers.detect");
  header->Add(detect, 0, wxALIGN_CENTER_VERTICAL);
  view.Add(header);
  const bool narrow = view.narrow();

  auto* mapping = Button(w, page.mappingText, Icon::kNone, ButtonStyle::kPlain, [&actions] { actions.ShowUSBMappings(); });
  hooks.name(mapping, "printers.mapping");
  // The page stretches what it is given to full width. Inside a row of its own the button keeps
  // its natural width.
  auto* mappingRow = new wxBoxSizer(wxHORIZONTAL);
  mappingRow->Add(mapping);
  view.Add(mappingRow);

  for (const auto& printer : page.printers) {
    // Wide: name and type, the cause, the status and button in one row. Narrow: the cause
    // under the name, the status and button beneath, so nothing is cut off.
    auto* card = new Card(w, narrow ? wxVERTICAL : wxHORIZONTAL);
    const int pad = theme::Padding(card);
    const int gap = card->FromDIP(4);
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(MakeLabel(card, {printer.name, Emphasis::kPlain, true}));
    left->Add(MakeLabel(card, {printer.connectionType}), 0, wxTOP, gap);
    if (!printer.queue.empty()) left->Add(MakeLabel(card, {printer.queue, Emphasis::kSubdued}), 0, wxTOP, gap);
    card->content()->Add(left, 0, narrow ? 0 : wxALIGN_CENTER_VERTICAL);

    // Example with an inner width of 806 and a padding of 16: 806 - 32 - 2 = 772. A narrow card
    // wraps the cause at all of that; a wide one at 772 / 2 - 32 = 354, and never below 160 at
    // 100% scale.
    const int cardInner = view.innerWidth() - 2 * pad - 2;
    const int messageWidth = narrow ? cardInner : std::max(cardInner / 2 - 2 * pad, card->FromDIP(160));
    auto* cause = new wxBoxSizer(wxVERTICAL);
    if (!printer.problem.sentence.empty()) cause->Add(MakeLabel(card, {printer.problem.sentence}, messageWidth));
    if (!printer.problem.details.empty()) {
      cause->Add(MakeLabel(card, {printer.problem.details, Emphasis::kSubdued}, messageWidth), 0, wxTOP, gap);
    }
    // (A sizer without items takes no room: a ready printer's row stretches a spacer.)
    if (cause->IsEmpty()) {
      // No sizer has taken it over yet, so nothing else would free it.
      delete cause;
      if (!narrow) card->content()->AddStretchSpacer();
    } else if (narrow) {
      card->content()->Add(cause, 0, wxEXPAND | wxTOP, pad);
    } else {
      card->content()->Add(cause, 1, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, pad);
    }

    auto* right = new wxBoxSizer(wxHORIZONTAL);
    if (narrow) right->AddStretchSpacer();
    right->Add(MakeLabel(card, printer.status), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, pad);
    // Copied because the handler outlives this loop, and a reference into the page model could
    // dangle by then.
    const uint64_t id = printer.printerID;
    auto* test = Button(card, printer.testText, Icon::kDocumentPrint, ButtonStyle::kPlain, [&actions, id] { actions.TestPrint(id); });
    // The id, not the row, makes the name, for example "printer.7.test". After a rebuild the focus
    // thus returns to the same printer even if the order has changed.
    hooks.name(test, "printer." + std::to_string(id) + ".test");
    right->Add(test, 0, wxALIGN_CENTER_VERTICAL);
    card->content()->Add(right, 0, narrow ? (wxEXPAND | wxTOP) : wxALIGN_CENTER_VERTICAL, narrow ? pad : 0);
    view.Add(card);
  }
  // Shown whenever the model sets it; the printer list is not checked here.
  if (page.empty) view.Add(AlertCardView(w, *page.empty, view.innerWidth()));
  return view.Done();
}

// This page has no controls to act on or to name, so the hooks go unused.
wxWindow* TasksView(wxWindow* parent, const desktop::TasksPage& page, int width, const PageHooks&) {
  CheckUiThread();
  ScrollingPage view(parent, width);
  wxWindow* w = view.window();
  view.Add(PageTitle(w, page.title));
  // Two columns at any width, unlike the overview's grid, which stacks when narrow.
  auto* grid = Grid(w, 2);
  for (const auto& metric : page.metrics) grid->Add(MetricCardView(w, metric), 1, wxEXPAND);
  view.Add(grid);
  for (const auto& job : page.jobs) {
    auto* card = new Card(w, wxHORIZONTAL);
    const int gap = card->FromDIP(4);
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(MakeLabel(card, {job.number, Emphasis::kPlain, true}));
    left->Add(MakeLabel(card, {job.line}), 0, wxTOP, gap);
    card->content()->Add(left, 1, wxALIGN_CENTER_VERTICAL);
    auto* right = new wxBoxSizer(wxVERTICAL);
    right->Add(MakeLabel(card, job.status), 0, wxALIGN_RIGHT);
    right->Add(MakeLabel(card, {job.time}), 0, wxALIGN_RIGHT | wxTOP, gap);
    card->content()->Add(right, 0, wxALIGN_CENTER_VERTICAL);
    view.Add(card);
  }
  if (page.empty) view.Add(AlertCardView(w, *page.empty, view.innerWidth()));
  return view.Done();
}

wxWindow* SettingsView(wxWindow* parent, const desktop::SettingsPage& page, int width, const PageHooks& hooks) {
  CheckUiThread();
  ScrollingPage view(parent, width);
  wxWindow* w = view.window();
  desktop::Actions& actions = hooks.actions;
  view.Add(PageTitle(w, page.title));

  auto* language = new Card(w);
  language->content()->Add(MakeLabel(language, {page.languageTitle, Emphasis::kPlain, true}));
  wxArrayString names;
  for (const auto& name : page.languageNames) names.Add(Wx(name));
  auto* select = new wxChoice(language, wxID_ANY, wxDefaultPosition, wxDefaultSize, names);
  // The index counts in the order of languageNames, which the unsorted choice keeps. Setting it
  // from code sends no wxEVT_CHOICE, so building the page does not report a language change.
  select->SetSelection(static_cast<int>(page.selectedLanguage));
  // The callback is copied out of `hooks` for the same lifetime reason as above. It receives the
  // option's text in UTF-8, not its index.
  select->Bind(wxEVT_CHOICE, [select, chosen = hooks.languageChosen](wxCommandEvent&) {
    const int index = select->GetSelection();
    if (index != wxNOT_FOUND) chosen(select->GetString(index).utf8_string());
  });
  hooks.name(select, "settings.language");
  // The visible title is a separate label, so the choice needs the name set on itself for
  // assistive technology.
  AccessibleName(select, Wx(page.languageTitle));
  language->content()->Add(select, 0, wxTOP, language->FromDIP(8));
  view.Add(language);

  auto* version = new Card(w);
  version->content()->Add(MakeLabel(version, {page.versionTitle, Emphasis::kPlain, true}));
  version->content()->Add(MakeLabel(version, {page.automaticChecks}, view.innerWidth() - 2 * theme::Padding(w)), 0,
                          wxTOP, version->FromDIP(4));
  auto* check = Button(version, page.checkUpdatesText, Icon::kDownload, ButtonStyle::kPlain,
                       [&actions] { actions.CheckUpdate(true); });
  hooks.name(check, "settings.check_updates");
  version->content()->Add(check, 0, wxTOP, version->FromDIP(8));
  view.Add(version);

  auto* tools = new Card(w, wxHORIZONTAL);
  auto* diagnostics = Button(tools, page.diagnosticsText, Icon::kDocumentSave, ButtonStyle::kPlain,
                             [&actions] { actions.ExportDiagnostics(); });
  auto* logs = Button(tools, page.openLogsText, Icon::kFolderOpen, ButtonStyle::kPlain, [&actions] { actions.OpenLogs(); });
  hooks.name(diagnostics, "settings.diagnostics");
  hooks.name(logs, "settings.open_logs");
  tools->content()->Add(diagnostics, 0, wxRIGHT, theme::Padding(tools));
  tools->content()->Add(logs);
  view.Add(tools);

  auto* unpair = new Card(w, wxHORIZONTAL);
  auto* button = Button(unpair, page.unpairText, Icon::kNone, ButtonStyle::kDanger, [&actions] { actions.ConfirmUnpair(); });
  // A disabled button is still registered by name, but the main window passes over it when it
  // gives the focus back.
  button->Enable(page.unpairEnabled);
  hooks.name(button, "settings.unpair");
  unpair->content()->Add(button);
  view.Add(unpair);
  return view.Done();
}

wxWindow* PairingView(wxWindow* parent, const desktop::PairingPage& page, PairEntry& entry, const PageHooks& hooks) {
  CheckUiThread();
  auto* area = new Surface(parent);
  area->SetBackgroundColour(theme::Color("background"));
  auto* card = new Card(area);
  const wxSize cell = card->FromDIP(wxSize(760, 360));
  // With minimum and maximum equal, the card keeps its size whatever the length of the translated
  // texts: 760 x 360 at 100% scale, 1140 x 540 at 150%.
  card->SetMinSize(cell);
  card->SetMaxSize(cell);
  const int pad = theme::Padding(card);
  const int gap = card->FromDIP(8);
  const int inner = cell.x - 2 * pad - 2;

  // The content sits in the middle of the card's fixed cell.
  card->content()->AddStretchSpacer();
  card->content()->Add(MakeLabel(card, {page.title, Emphasis::kPlain, true}));
  card->content()->Add(MakeLabel(card, {page.help}, inner), 0, wxTOP, gap);
  auto* steps = new wxGridSizer(4, pad, pad);
  for (const auto& step : page.steps) steps->Add(StepBadgeView(card, step), 1, wxEXPAND);
  card->content()->Add(steps, 0, wxEXPAND | wxTOP | wxBOTTOM, 2 * pad);

  // Starts from the text kept from the previous page. Without wxTE_PROCESS_ENTER the control would
  // send no wxEVT_TEXT_ENTER, and Enter would not submit the code.
  auto* pairCode = new wxTextCtrl(card, wxID_ANY, entry.text, wxDefaultPosition, wxDefaultSize, wxTE_PROCESS_ENTER);
  pairCode->SetFont(theme::TextFont(card));
  // The kept position is limited to the end of the text that the new control really holds.
  pairCode->SetInsertionPoint(std::min(entry.insertion, pairCode->GetLastPosition()));
  pairCode->Bind(wxEVT_TEXT_ENTER, [press = hooks.pairPressed](wxCommandEvent&) { press(); });
  // A borrowed pointer, valid while this page lives. While it is set, the control holds the
  // current text and entry.text may be behind. Before the page is destroyed, the owner must copy
  // the text out and reset the pointer, as MainFrame::keepPairCode does.
  entry.control = pairCode;
  pairCode->SetHint(Wx(page.placeholder));
  AccessibleName(pairCode, Wx(page.placeholder));
  hooks.name(pairCode, "pair.code");
  card->content()->Add(pairCode, 0, wxEXPAND);

  // Runs the same callback as Enter in the entry, so both ways of submitting behave alike.
  auto* pair = Button(card, page.pairText, Icon::kLogin, ButtonStyle::kProminent, hooks.pairPressed);
  hooks.name(pair, "pair.button");
  card->content()->Add(pair, 0, wxEXPAND | wxTOP, gap);
  // Shares the spare height equally with the spacer above the title, which keeps the content in
  // the middle.
  card->content()->AddStretchSpacer();

  auto* centre = new wxBoxSizer(wxVERTICAL);
  centre->AddStretchSpacer();
  centre->Add(card, 0, wxALIGN_CENTER_HORIZONTAL);
  centre->AddStretchSpacer();
  area->SetSizer(centre);
  return area;
}

}  // namespace calverin::ui
