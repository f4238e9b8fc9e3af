// A minimal wxWidgets program with a frame and a tray icon: it shows them, prints the version
// and leaves on the first idle moment.
#include <wx/wx.h>
#include <wx/artprov.h>
#include <wx/taskbar.h>

#include <cstdio>

class SmokeApp : public wxApp {
 public:
  bool OnInit() override {
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Calverin");
    frame->Show();
    tray_ = new wxTaskBarIcon();
    tray_->SetIcon(wxArtProvider::GetIcon(wxART_INFORMATION), "Calverin");
    std::printf("%s %s\n", wxGetLibraryVersionInfo().GetVersionString().utf8_str().data(),
                wxPlatformInfo::Get().GetPortIdShortName().utf8_str().data());
    std::fflush(stdout);
    CallAfter([this, frame] {
      tray_->Destroy();
      frame->Close(true);
    });
    return true;
  }

 private:
  wxTaskBarIcon* tray_ = nullptr;
};

wxIMPLEMENT_APP(SmokeApp);
