#include <cstdlib>

#include "ui/toolkit.h"

namespace calverin::ui {

void PrepareToolkit() {
  // The program draws nothing with OpenGL, but GDK probes the GL driver when it opens the
  // display; without a GPU that loads a software renderer of some 50 MB (llvmpipe). A value
  // the user set is kept.
  setenv("GDK_GL", "disable", /*overwrite=*/0);
}

void NotifyFromTray(wxTaskBarIcon*) {}

}  // namespace calverin::ui
