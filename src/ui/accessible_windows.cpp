// Microsoft Active Accessibility: wxAccessible answers IAccessible for a window; what it
// leaves unanswered comes from the standard object Windows makes for the window.
#include "ui/accessible.h"

#include <wx/access.h>

#include "ui/ui_thread.h"

namespace calverin::ui {
namespace {

// The accessible object for one drawn button. The name and state are read from the window at each
// query, so a changed label or a disabled button is reported without a further call to
// AccessibleButton.
class ButtonAccessible final : public wxAccessible {
 public:
  ButtonAccessible(wxWindow* window, std::function<void()> press) : wxAccessible(window), press_(std::move(press)) {}

  wxAccStatus GetRole(int childId, wxAccRole* role) override {
    // wxACC_SELF means the button itself; other ids mean child elements, which this object leaves
    // to the standard one.
    if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
    *role = wxROLE_SYSTEM_PUSHBUTTON;
    return wxACC_OK;
  }
  wxAccStatus GetName(int childId, wxString* name) override {
    if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
    *name = GetWindow()->GetLabel();
    return wxACC_OK;
  }
  wxAccStatus GetDefaultAction(int childId, wxString* action) override {
    if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
    *action = "Press";
    return wxACC_OK;
  }
  wxAccStatus DoDefaultAction(int childId) override {
    // The request does not arrive as mouse or keyboard input, so a disabled button has to be
    // refused here.
    if (childId != wxACC_SELF || !GetWindow()->IsEnabled()) return wxACC_FAIL;
    if (press_) press_();
    return wxACC_OK;
  }
  wxAccStatus GetState(int childId, long* state) override {
    if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
    wxWindow* w = GetWindow();
    *state = wxACC_STATE_SYSTEM_FOCUSABLE;
    // The flags add up: a disabled button on a hidden page is focusable, unavailable and invisible
    // at once.
    if (!w->IsEnabled()) *state |= wxACC_STATE_SYSTEM_UNAVAILABLE;
    if (w->HasFocus()) *state |= wxACC_STATE_SYSTEM_FOCUSED;
    if (!w->IsShownOnScreen()) *state |= wxACC_STATE_SYSTEM_INVISIBLE;
    return wxACC_OK;
  }

 private:
  std::function<void()> press_;
};

// Overrides the name alone, so a native control keeps its own role and state. The text is a copy,
// so a new name needs another AccessibleName call.
class NamedAccessible final : public wxAccessible {
 public:
  NamedAccessible(wxWindow* window, wxString name) : wxAccessible(window), name_(std::move(name)) {}
  wxAccStatus GetName(int childId, wxString* name) override {
    if (childId != wxACC_SELF) return wxACC_NOT_IMPLEMENTED;
    *name = name_;
    return wxACC_OK;
  }

 private:
  wxString name_;
};

}  // namespace

void AccessibleButton(wxWindow* button, std::function<void()> press) {
  CheckUiThread();
  // The window takes ownership of the object and deletes the one set before.
  button->SetAccessible(new ButtonAccessible(button, std::move(press)));
}

void AccessibleName(wxWindow* control, const wxString& name) {
  CheckUiThread();
  control->SetAccessible(new NamedAccessible(control, name));
}

}  // namespace calverin::ui
