#include "ui/single_instance.h"

#include <wx/filename.h>
#include <wx/ipc.h>
#include <wx/log.h>
#include <wx/snglinst.h>
#include <wx/utils.h>

#include "ui/ui_thread.h"

namespace calverin::ui {
namespace {

constexpr const char* kTopic = "show";

class ShowConnection : public wxConnection {
 public:
  explicit ShowConnection(std::function<void()> show) : show_(std::move(show)) {}
  bool OnExecute(const wxString&, const void*, size_t, wxIPCFormat) override {
    show_();
    return true;
  }

 private:
  std::function<void()> show_;
};

class ShowServer : public wxServer {
 public:
  explicit ShowServer(std::function<void()> show) : show_(std::move(show)) {}
  wxConnectionBase* OnAcceptConnection(const wxString& topic) override {
    if (topic != kTopic) return nullptr;
    return new ShowConnection(show_);
  }

 private:
  std::function<void()> show_;
};

class Instance : public SingleInstance {
 public:
  std::unique_ptr<wxSingleInstanceChecker> checker;
  std::unique_ptr<ShowServer> server;
};

}  // namespace

std::unique_ptr<SingleInstance> SingleInstance::Claim(const std::string& name, std::function<void()> show) {
  CheckUiThread();
  const wxString id = wxString::FromUTF8(name) + "-" + wxGetUserId();
  const wxString address = wxString::FromUTF8(InstanceAddress(name));
  auto instance = std::make_unique<Instance>();
  instance->checker = std::make_unique<wxSingleInstanceChecker>();
  // The lock lives beside the listener (a private directory) where the address is a path.
  if (instance->checker->Create(id, wxFileName(address).GetPath()) && instance->checker->IsAnotherRunning()) {
    wxLogNull quiet;  // a running instance that does not answer is not worth a message box
    wxClient client;
    if (std::unique_ptr<wxConnectionBase> connection{client.MakeConnection("localhost", address, kTopic)}) {
      connection->Execute(kTopic);
      connection->Disconnect();
    }
    return nullptr;
  }
  instance->server = std::make_unique<ShowServer>(std::move(show));
  {
    // Without the listener a later start only fails to raise this window: not fatal.
    wxLogNull quiet;
    if (!instance->server->Create(address)) instance->server.reset();
  }
  return instance;
}

}  // namespace calverin::ui
