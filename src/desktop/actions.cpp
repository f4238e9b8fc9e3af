#include "desktop/actions.h"

#include <utility>

#include <fmt/format.h>

#include "core/time.h"
#include "core/file_io.h"

namespace calverin::desktop {
namespace {

std::string OwnText(const Error& err) { return err.Message(); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

ipc::Request Action(std::string_view action) {
  ipc::Request request;
  request.action = std::string(action);
  return request;
}

}  // namespace

bool IsUsbPrinter(const model::PrinterRuntime& printer) {
  const std::string type = Lower(printer.connectionType);
  return type == "usb" || type == "windows" || type == "windows_usb";
}

std::string FolderUrl(const std::filesystem::path& folder) {
  std::string path = PathToUtf8(folder);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string url = "file://";
  if (!path.starts_with('/')) url += '/';
  for (unsigned char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-._~/:@!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

void Actions::postError(std::string text) {
  Ui& ui = d_.ui;
  ui.Post([&ui, text = std::move(text)] { ui.ShowError(text); });
}

void Actions::request(ipc::Request request, std::chrono::seconds deadline,
                      std::function<std::string(const Error&)> failureText, std::function<void()> succeeded) {
  d_.spawn([this, request = std::move(request), deadline, failureText = std::move(failureText),
            succeeded = std::move(succeeded)](const Context& ctx) {
    auto scope = WithTimeout(ctx, deadline);
    ipc::CallResult result = d_.client.Call(scope.ctx, request);
    scope.cancel();
    if (!result.ok()) {
      postError(failureText(*result.error));
      return;
    }
    d_.state.SetSnapshot(std::move(result.response.snapshot));
    if (succeeded) d_.ui.Post(succeeded);
  });
}

void Actions::Pair(std::string code) {
  ipc::Request req = Action(ipc::kActionPair);
  req.pairingCode = std::move(code);
  // The service's reason is not shown: to the operator every refusal means "check the code".
  request(std::move(req), kPairDeadline, [this](const Error&) { return d_.state.Translator().T("pair_failed"); },
          [this] {
            d_.ui.ShowPaired();
            ShowUSBMappings();
          });
}

void Actions::DetectPrinters() { request(Action(ipc::kActionDetect), kDetectDeadline, OwnText); }

void Actions::TestPrint(uint64_t printerID) {
  ipc::Request req = Action(ipc::kActionTestPrint);
  req.printerID = printerID;
  request(std::move(req), kTestPrintDeadline, [this](const Error& err) {
    // Refused by the service's limit on test pages: nothing is wrong with the printer.
    const bool limited = ipc::IsServiceRefusal(err) && (err.Message() == ipc::kTestPrintBusyMessage ||
                                                        err.Message().starts_with(ipc::kTestPrintLimitedPrefix));
    return d_.state.Translator().T(limited ? "test_print_limited" : "print_failed");
  });
}

void Actions::ShowUSBMappings() {
  const locale::Translator t = d_.state.Translator();
  MappingDialog dialog{.title = t.T("save_mapping"), .confirmText = t.T("save"), .dismissText = t.T("cancel"),
                       .placeholder = t.T("select_queue"), .rows = {}, .queues = {}};
  for (const auto& printer : d_.state.CurrentSnapshot().printers) {
    if (IsUsbPrinter(printer)) dialog.rows.push_back({printer.printerID, printer.name});
  }
  if (dialog.rows.empty()) {
    d_.ui.ShowInfo(t.T("printers"), t.T("no_usb"));
    return;
  }
  d_.spawn([this, dialog = std::move(dialog)](const Context& ctx) mutable {
    auto scope = WithTimeout(ctx, kListQueuesDeadline);
    ipc::CallResult result = d_.client.Call(scope.ctx, Action(ipc::kActionListQueues));
    scope.cancel();
    if (!result.ok()) {
      postError(result.error->Message());
      return;
    }
    dialog.queues = std::move(result.response.queues);
    d_.ui.Post([this, dialog = std::move(dialog)] {
      d_.ui.ChooseQueues(dialog, [this](std::vector<QueueChoice> choices) {
        std::vector<model::USBMapping> mappings;
        for (auto& choice : choices) {
          mappings.push_back(model::USBMapping{.printerID = choice.printerID,
                                               .queueName = std::move(choice.queue),
                                               .updatedAt = FormatTextTime(d_.clock.Now())});
        }
        SaveMappings(std::move(mappings));
      });
    });
  });
}

void Actions::SaveMappings(std::vector<model::USBMapping> mappings) {
  ipc::Request req = Action(ipc::kActionSaveMappings);
  req.mappings = std::move(mappings);
  request(std::move(req), kSaveMappingsDeadline, OwnText);
}

void Actions::ConfirmUnpair() {
  const locale::Translator t = d_.state.Translator();
  d_.ui.Confirm(t.T("unpair"), t.T("unpair_confirm"), [this](bool yes) {
    if (yes) request(Action(ipc::kActionUnpair), kUnpairDeadline, OwnText);
  });
}

void Actions::OpenLogs() { d_.ui.OpenUrl(FolderUrl(d_.logs)); }

void Actions::ExportDiagnostics() {
  auto destination = d_.ui.ChooseSaveDestination();
  if (!destination) return;
  model::ServiceSnapshot snapshot = d_.state.CurrentSnapshot();
  d_.spawn([this, destination = std::move(*destination), snapshot = std::move(snapshot)](const Context&) {
    auto saved = SaveDiagnostics(destination, d_.logs, snapshot, d_.exporter);
    if (!saved) postError(saved.error().Message());
  });
}

void Actions::CheckUpdate(bool manual) {
  d_.spawn([this, manual, check = updateCheck_](const Context& ctx) {
    if (check) {
      check(ctx, manual, d_.ui);
    } else if (manual) {
      postError(d_.state.Translator().T("update_failed"));
    }
  });
}

}  // namespace calverin::desktop
