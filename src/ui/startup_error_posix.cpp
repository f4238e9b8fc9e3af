#include <cstdio>
#include <string>

#include <wx/app.h>
#include <wx/init.h>
#include <wx/msgdlg.h>

#include "ui/startup_error.h"

namespace calverin::ui {
namespace {

void ShowDialog(std::string_view text) {
  wxMessageDialog(nullptr, wxString::FromUTF8(text.data(), text.size()), "Calverin Print Agent", wxOK | wxICON_ERROR)
      .ShowModal();
}

}  // namespace

void ShowStartupError(std::string_view text) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  if (wxTheApp != nullptr) {
    ShowDialog(text);
    return;
  }
  // Before the application exists: bring the toolkit up just for the box, if there is a
  // display to show it on (the text is on stderr either way).
  wxApp::SetInstance(new wxApp);
  int argc = 1;
  char name[] = "calverin-print-agent";
  char* argv[] = {name, nullptr};
  if (wxEntryStart(argc, argv)) {
    ShowDialog(text);
    wxEntryCleanup();
  }
}

}  // namespace calverin::ui
