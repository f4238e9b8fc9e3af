// GTK draws every wxWindow as a container whose accessible object says "panel"; ATK lets the
// program set the role and name of that object.
#include "ui/accessible.h"

#include <gtk/gtk.h>

#include "ui/ui_thread.h"

namespace calverin::ui {
namespace {

AtkObject* AccessibleOf(wxWindow* window) {
  GtkWidget* widget = window->GetHandle();
  return widget == nullptr ? nullptr : gtk_widget_get_accessible(widget);
}

}  // namespace

void AccessibleButton(wxWindow* button, std::function<void()>) {
  CheckUiThread();
  // The default action stays the keyboard's (Space, Enter), which the button handles itself.
  if (AtkObject* accessible = AccessibleOf(button)) {
    atk_object_set_role(accessible, ATK_ROLE_PUSH_BUTTON);
    atk_object_set_name(accessible, button->GetLabel().utf8_str());
  }
}

void AccessibleName(wxWindow* control, const wxString& name) {
  CheckUiThread();
  if (AtkObject* accessible = AccessibleOf(control)) atk_object_set_name(accessible, name.utf8_str());
}

}  // namespace calverin::ui
