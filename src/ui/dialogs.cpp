/*
 * Shows the desktop core's messages and questions as wxWidgets dialogs over the main window and
 * hands the answers back. Post may be called from any thread and queues work for the event loop
 * until Close, under the same mutex, shuts it off. The dialog methods tell the probe, if there is
 * one, before ShowModal blocks, and pass on the result once it returns. For the printer mappings,
 * a dialog window turns the model into select boxes, and ChooseQueues reads them back as choices.
 */
#include "ui/dialogs.h"

#include <map>

#include <wx/choice.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/log.h>
#include <wx/msgdlg.h>
#include <wx/notifmsg.h>
#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/utils.h>

#include "core/file_io.h"
#include "ui/accessible.h"
#include "ui/application.h"
#include "ui/probe.h"
#include "ui/shell.h"
#include "ui/theme.h"
#include "ui/ui_thread.h"
#include "ui/widgets.h"

namespace calverin::ui {
namespace {

// The core's strings are UTF-8; text that is not valid UTF-8 becomes an empty string.
wxString Wx(const std::string& text) { return wxString::FromUTF8(text); }

// The dialog that maps USB printers to local queues: a select box per printer, each with
// the placeholder as its first entry, which stands for "no choice".
class MappingDialogWindow : public wxDialog {
 public:
  // Builds the scrolling form first and the button row below it, outside the scrolled area, so the
  // buttons stay visible however many printers there are.
  MappingDialogWindow(wxWindow* parent, const desktop::MappingDialog& model)
      : wxDialog(parent, wxID_ANY, Wx(model.title), wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
    SetBackgroundColour(theme::Color("background"));
    SetFont(theme::TextFont(this));
    const int pad = theme::Padding(this);

    auto* area = new wxScrolledWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxVSCROLL | wxTAB_TRAVERSAL);
    area->SetBackgroundColour(theme::Color("background"));
    // A horizontal rate of 0 turns sideways scrolling off.
    area->SetScrollRate(0, FromDIP(12));
    auto* form = new wxFlexGridSizer(2, pad, pad);
    // Column 1, the select boxes, takes the extra width when the dialog is widened.
    form->AddGrowableCol(1, 1);
    wxArrayString options;
    options.Add(Wx(model.placeholder));
    for (const auto& queue : model.queues) options.Add(Wx(queue));
    for (const auto& row : model.rows) {
      form->Add(MakeLabel(area, {row.name}), 0, wxALIGN_CENTER_VERTICAL);
      auto* select = new wxChoice(area, wxID_ANY, wxDefaultPosition, wxDefaultSize, options);
      AccessibleName(select, Wx(row.name));
      // The queue in use is the choice the dialog opens with; a queue that has gone from
      // the list stays offered, so that saving does not drop it unasked.
      int chosen = 0;
      if (!row.current.empty()) {
        // Entry 0 is the placeholder, so with queues A and B a current B gives 2, while a current
        // C is not found and is appended as 3. Case matters because "lp" and "LP" may be different
        // queues.
        chosen = select->FindString(Wx(row.current), /*caseSensitive=*/true);
        if (chosen == wxNOT_FOUND) chosen = select->Append(Wx(row.current));
      }
      select->SetSelection(chosen);
      select->SetMinSize(wxSize(FromDIP(280), -1));
      form->Add(select, 1, wxEXPAND);
      // Keyed by printer id, so Choices returns the printers in id order, not in row order. Each
      // id is expected once, as emplace keeps the first box.
      selects_.emplace(row.printerID, select);
    }
    auto* inset = new wxBoxSizer(wxVERTICAL);
    inset->Add(form, 1, wxEXPAND | wxALL, pad);
    area->SetSizer(inset);
    area->FitInside();
    const wxSize formSize = inset->GetMinSize();
    // The scrollbar's width is added so that it does not cover the boxes. The height follows the
    // form up to 360 DIP: at normal scale a form of 200 pixels keeps 200, and one of 500 gets 360
    // and scrolls.
    area->SetMinSize(wxSize(formSize.x + theme::Size("scrollbar"), std::min(formSize.y, FromDIP(360))));

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    auto* cancel = new FlatButton(this, model.dismissText);
    auto* save = new FlatButton(this, model.confirmText, desktop::Icon::kNone, desktop::ButtonStyle::kProminent);
    cancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
    save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_OK); });
    buttons->Add(cancel, 0, wxRIGHT, pad);
    buttons->Add(save);

    auto* column = new wxBoxSizer(wxVERTICAL);
    column->Add(area, 1, wxEXPAND);
    column->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, pad);
    SetSizerAndFit(column);
    SetEscapeId(wxID_CANCEL);
    // Enter saves, as in the system's own dialogs, unless a select box is open and takes it.
    Bind(wxEVT_CHAR_HOOK, [this](wxKeyEvent& event) {
      const int key = event.GetKeyCode();
      // Enter together with a modifier such as Shift is not taken as saving.
      if ((key == WXK_RETURN || key == WXK_NUMPAD_ENTER) && event.GetModifiers() == wxMOD_NONE) {
        EndModal(wxID_OK);
        return;
      }
      // This hook sees keys before the focused control does; without Skip, Tab and the arrow keys
      // would never arrive there.
      event.Skip();
    });
    // Comes after SetSizerAndFit because centring needs the final size.
    CentreOnParent();
  }

  // Reads the boxes after ShowModal has returned, while the dialog object still exists. A printer
  // left on the placeholder is missing from the result: selections 0 and 2 for two printers give
  // one choice.
  std::vector<desktop::QueueChoice> Choices() const {
    std::vector<desktop::QueueChoice> choices;
    for (const auto& [printerID, select] : selects_) {
      const int index = select->GetSelection();
      // Leaves out both the placeholder at 0 and wxNOT_FOUND, which is -1.
      if (index > 0) choices.push_back({printerID, select->GetString(index).utf8_string()});
    }
    return choices;
  }

 private:
  // The boxes belong to the scrolled window, which deletes them.
  std::map<uint64_t, wxChoice*> selects_;
};

}  // namespace

// The lock is held across CallAfter so that nothing can be queued once Close has returned.
// CallAfter only queues, so the work runs later without the lock and may itself call Post.
void WxUi::Post(std::function<void()> fn) {
  MutexLock lock(mu_);
  if (!open_) return;
  app_.CallAfter(std::move(fn));
}

// Work that is already queued is not withdrawn and may still run.
void WxUi::Close() {
  MutexLock lock(mu_);
  open_ = false;
}

void WxUi::ShowError(const std::string& text) {
  CheckUiThread();
  if (Probe* probe = app_.probe()) probe->Dialog("error", text);
  // ShowModal runs its own event loop, so posted work and refreshes go on while the box is open.
  wxMessageDialog(app_.window(), Wx(text), "Calverin Print Agent", wxOK | wxICON_ERROR).ShowModal();
}

void WxUi::ShowInfo(const std::string& title, const std::string& message) {
  CheckUiThread();
  if (Probe* probe = app_.probe()) probe->Dialog("info", message);
  wxMessageDialog(app_.window(), Wx(message), Wx(title), wxOK | wxICON_INFORMATION).ShowModal();
}

void WxUi::Confirm(const std::string& title, const std::string& message, std::function<void(bool)> answer) {
  CheckUiThread();
  if (Probe* probe = app_.probe()) probe->Dialog("confirm", message);
  wxMessageDialog dialog(app_.window(), Wx(message), Wx(title), wxYES_NO | wxNO_DEFAULT | wxICON_QUESTION);
  // The answer is called once in either case, and a result other than Yes counts as no.
  // wxNO_DEFAULT above makes Enter choose No.
  answer(dialog.ShowModal() == wxID_YES);
}

void WxUi::ChooseQueues(const desktop::MappingDialog& model,
                        std::function<void(std::vector<desktop::QueueChoice>)> confirmed) {
  CheckUiThread();
  MappingDialogWindow dialog(app_.window(), model);
  if (Probe* probe = app_.probe()) probe->Dialog("mapping", model.title);
  // Unlike Confirm, cancelling calls nothing back.
  if (dialog.ShowModal() == wxID_OK) confirmed(dialog.Choices());
}

std::optional<std::filesystem::path> WxUi::ChooseSaveDestination(const desktop::SaveDialog& model) {
  CheckUiThread();
  if (Probe* probe = app_.probe()) probe->Dialog("save", model.suggestedName);
  wxFileDialog dialog(app_.window(), Wx(model.title), wxEmptyString, Wx(model.suggestedName),
                      Wx(model.filterName) + " (*.zip)|*.zip", wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
  if (dialog.ShowModal() != wxID_OK || dialog.GetPath().empty()) return std::nullopt;
  // The ending is compared in lower case: "logs.ZIP" stays, "logs" becomes "logs.zip" and
  // "logs.txt" becomes "logs.txt.zip".
  wxString path = dialog.GetPath();
  // The filter names the ending, but not every platform's dialog adds it to a typed name.
  if (!path.Lower().EndsWith(".zip")) path += ".zip";
  return PathFromUtf8(path.utf8_string());
}

void WxUi::Notify(const std::string& title, const std::string& message) {
  CheckUiThread();
  if (Probe* probe = app_.probe()) probe->Dialog("notify", title + ": " + message);
  wxNotificationMessage notice(Wx(title), Wx(message), app_.window());
  // Show does not wait, and the notification may outlast this local object.
  notice.Show(wxNotificationMessage::Timeout_Auto);
}

void WxUi::OpenUrl(const std::string& url) {
  CheckUiThread();
  // The system's handler for the URL; a failure is not the operator's concern here.
  wxLogNull quiet;
  (void)wxLaunchDefaultBrowser(Wx(url));
}

void WxUi::ShowPaired() {
  CheckUiThread();
  app_.ShowPaired();
}

}  // namespace calverin::ui
