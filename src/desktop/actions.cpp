/*
 * Turns the operator's choices into requests to the print service and the outcome into dialogs. A
 * public method starts on the UI thread, reads the state it needs there and hands slow work to a
 * spawned task, whose results come back through Ui::Post. Plain service actions share request(),
 * which stores the returned snapshot before it posts the success callback. USB mapping takes the
 * longest path: ShowUSBMappings fetches the queues, opens the dialog, passes the choices through
 * MappingsToSave and ends in SaveMappings. Tasks and callbacks capture `this`, so the Actions
 * object must outlive them.
 */
#include "desktop/actions.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "core/time.h"
#include "core/file_io.h"
#include "desktop/problems.h"
#include "engine/controller.h"

namespace calverin::desktop {
namespace {


// Empty parts are skipped before the separator is added, so {"a", "", "b"} gives "a\n\nb" without
// a stray gap. TestPrint relies on this when a printer error has no details.
std::string Paragraphs(std::initializer_list<std::string> parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += part;
  }
  return out;
}

ipc::Request Action(std::string_view action) {
  ipc::Request request;
  request.action = std::string(action);
  return request;
}

}  // namespace

// Works on a copy, so untouched entries keep their old stamp. With printer 1 on queue "A" and the
// choices 1:"A", 2:"B", the first is skipped and the second appended with the new stamp; with
// 1:"A" alone, nothing is returned.
std::optional<std::vector<model::USBMapping>> MappingsToSave(const std::vector<model::USBMapping>& current,
                                                             const std::vector<QueueChoice>& choices,
                                                             const std::string& stamp) {
  std::vector<model::USBMapping> out = current;
  bool changed = false;
  for (const auto& choice : choices) {
    // Searches `out`, not `current`, so a second choice for the same printer updates the entry the
    // first one added instead of duplicating it.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& m) { return m.printerID == choice.printerID; });
    if (it != out.end() && it->queueName == choice.queue) continue;
    changed = true;
    model::USBMapping mapping{.printerID = choice.printerID, .queueName = choice.queue, .updatedAt = stamp};
    if (it != out.end()) {
      *it = std::move(mapping);
    } else {
      out.push_back(std::move(mapping));
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

std::string DiagnosticsFileName(Time now) {
  // "YYYY-MM-DDTHH:MM:SS..." in local time.
  std::string local = FormatLocalTime(now);
  // Dropping the separators fixes the offsets used below: "2031-04-05T16:07:09" becomes
  // "20310405T160709", where 0-7 is the date, 8 the "T" and 9-12 the hour and minute, giving
  // "...-20310405-1607.zip".
  std::erase_if(local, [](char c) { return c == '-' || c == ':'; });
  return fmt::format("calverin-print-agent-diagnostics-{}-{}.zip", local.substr(0, 8), local.substr(9, 4));
}

std::string FolderUrl(const std::filesystem::path& folder) {
  std::string path = PathToUtf8(folder);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  std::string url = "file://";
  // A drive path such as "C:/logs" needs a third slash to leave the URL's host empty; "/var/log"
  // already brings its own.
  if (!path.starts_with('/')) url += '/';
  // Unsigned, because a UTF-8 byte above 0x7F could be negative as a plain char and would not
  // format as two hex digits: "é" must become "%C3%A9". "%", "#" and "?" are not in the plain set,
  // so they cannot be read as an escape, a fragment or a query.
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
  // Binds the Ui itself rather than `this`, and owns the text, since the closure runs after this
  // method has returned.
  ui.Post([&ui, text = std::move(text)] { ui.ShowError(text); });
}

std::function<std::string(const Error&)> Actions::serviceText() {
  // The translator is fetched when the error arrives, not when the request starts.
  return [this](const Error& err) { return DescribeServiceError(err.Message(), d_.state.Translator()); };
}

std::string Actions::unreachable(const Error& err) const {
  const locale::Translator t = d_.state.Translator();
  return Paragraphs({t.T("service_not_running"), fmt::format("{}: {}", t.T("details"), err.Message())});
}

// `failureText` runs on the background task, so it may only build text; `succeeded` is posted and
// may use the UI.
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
    // Stored before `succeeded` is posted, so the callback reads the new state. A failed call
    // returns earlier and leaves the old snapshot in place.
    d_.state.SetSnapshot(std::move(result.response.snapshot));
    if (succeeded) d_.ui.Post(succeeded);
  });
}

void Actions::Pair(std::string code) {
  uiThread_.Check();
  ipc::Request req = Action(ipc::kActionPair);
  req.pairingCode = std::move(code);
  // The service's reason is not shown: to the operator every refusal means "check the code".
  // A service that does not answer is another matter, which no code mends.
  request(std::move(req), kPairDeadline,
          [this](const Error& err) {
            return ipc::IsServiceRefusal(err) ? d_.state.Translator().T("pair_failed") : unreachable(err);
          },
          [this] {
            // ShowUSBMappings reads the snapshot that request() has just stored, so the rows come
            // from the service's answer to the pairing.
            d_.ui.ShowPaired();
            ShowUSBMappings();
          });
}

void Actions::PairAgain() {
  uiThread_.Check();
  request(Action(ipc::kActionUnpair), kUnpairDeadline, serviceText());
}

void Actions::DetectPrinters() {
  uiThread_.Check();
  request(Action(ipc::kActionDetect), kDetectDeadline, serviceText());
}

void Actions::TestPrint(uint64_t printerID) {
  uiThread_.Check();
  ipc::Request req = Action(ipc::kActionTestPrint);
  req.printerID = printerID;
  // Looked up now because a successful reply replaces the snapshot before the message is shown.
  // The name stays empty when the ID is not listed.
  std::string name;
  for (const auto& printer : d_.state.CurrentSnapshot().printers) {
    if (printer.printerID == printerID) name = printer.name;
  }
  request(
      std::move(req), kTestPrintDeadline,
      [this](const Error& err) {
        const locale::Translator t = d_.state.Translator();
        // Tested first: the checks below read the message as the service's own words, which holds
        // only for a refusal.
        if (!ipc::IsServiceRefusal(err)) return Paragraphs({t.T("print_failed"), unreachable(err)});
        // Refused by the service's limit on test pages: nothing is wrong with the printer.
        if (err.Message() == engine::kTestPrintBusyMessage || err.Message().starts_with(engine::kTestPrintLimitedPrefix)) {
          return t.T("test_print_limited");
        }
        // The service answers with the printer's own error: its cause and fix, then the raw text.
        const Problem problem = DescribePrinterError(err.Message(), t);
        return Paragraphs({t.T("print_failed"), problem.sentence,
                           problem.details.empty() ? "" : fmt::format("{}: {}", t.T("details"), problem.details)});
      },
      [this, name] {
        const locale::Translator t = d_.state.Translator();
        d_.ui.ShowInfo(t.T("test_print"), Fill(t.T("test_print_sent"), "name", name));
      });
}

void Actions::ShowUSBMappings() {
  uiThread_.Check();
  const locale::Translator t = d_.state.Translator();
  MappingDialog dialog{.title = t.T("save_mapping"), .confirmText = t.T("save"), .dismissText = t.T("cancel"),
                       .placeholder = t.T("select_queue"), .rows = {}, .queues = {}};
  // One copy supplies both the rows shown and the mappings the choices are compared with, so the
  // two agree even if the state changes while the queues load.
  const model::ServiceSnapshot snapshot = d_.state.CurrentSnapshot();
  for (const auto& printer : snapshot.printers) {
    if (IsUsbPrinter(printer)) {
      dialog.rows.push_back({printer.printerID, printer.name, MappedQueue(snapshot, printer.printerID)});
    }
  }
  if (dialog.rows.empty()) {
    d_.ui.ShowInfo(t.T("printers"), t.T("no_usb"));
    return;
  }
  // `mutable` lets the task fill in the queues and move its captures onward, so it can run only
  // once.
  d_.spawn([this, dialog = std::move(dialog), current = snapshot.usbMappings](const Context& ctx) mutable {
    auto scope = WithTimeout(ctx, kListQueuesDeadline);
    // Calls the client directly because the queue list is in the response, which request() does
    // not pass on. The response's snapshot is not stored here.
    ipc::CallResult result = d_.client.Call(scope.ctx, Action(ipc::kActionListQueues));
    scope.cancel();
    if (!result.ok()) {
      postError(result.error->Message());
      return;
    }
    dialog.queues = std::move(result.response.queues);
    d_.ui.Post([this, dialog = std::move(dialog), current = std::move(current)] {
      // SaveMappings checks for the UI thread, so this callback has to run there. It holds its own
      // copy of `current`, as it may outlive the posted closure.
      d_.ui.ChooseQueues(dialog, [this, current](std::vector<QueueChoice> choices) {
        // Saved only when something changed: the mappings in use are never replaced by a
        // dialog's empty or unchanged choices.
        auto mappings = MappingsToSave(current, choices, FormatTextTime(d_.clock.Now()));
        if (mappings) SaveMappings(std::move(*mappings));
      });
    });
  });
}

void Actions::SaveMappings(std::vector<model::USBMapping> mappings) {
  uiThread_.Check();
  ipc::Request req = Action(ipc::kActionSaveMappings);
  req.mappings = std::move(mappings);
  request(std::move(req), kSaveMappingsDeadline, serviceText());
}

void Actions::ConfirmUnpair() {
  uiThread_.Check();
  const locale::Translator t = d_.state.Translator();
  d_.ui.Confirm(t.T("unpair"), t.T("unpair_confirm"), [this](bool yes) {
    // Same request as PairAgain, which sends it without asking.
    if (yes) request(Action(ipc::kActionUnpair), kUnpairDeadline, serviceText());
  });
}

void Actions::OpenLogs() {
  uiThread_.Check();
  d_.ui.OpenUrl(FolderUrl(d_.logs));
}

void Actions::ExportDiagnostics() {
  uiThread_.Check();
  const locale::Translator t = d_.state.Translator();
  auto destination = d_.ui.ChooseSaveDestination(
      SaveDialog{.title = t.T("diagnostics"), .suggestedName = DiagnosticsFileName(d_.clock.Now()), .filterName = t.T("zip_files")});
  // No destination means nothing is started or written.
  if (!destination) return;
  // Copied on the UI thread after the dialog closes, so the archive describes the state at that
  // moment, not when the task gets to run.
  model::ServiceSnapshot snapshot = d_.state.CurrentSnapshot();
  d_.spawn([this, destination = std::move(*destination), snapshot = std::move(snapshot)](const Context&) {
    auto saved = SaveDiagnostics(destination, d_.logs, snapshot, d_.exporter);
    if (!saved) {
      postError(saved.error().Message());
      return;
    }
    d_.ui.Post([this, destination] {
      const locale::Translator t = d_.state.Translator();
      d_.ui.ShowInfo(t.T("diagnostics"), t.T("diagnostics_saved") + "\n" + PathToUtf8(destination));
    });
  });
}

void Actions::CheckUpdate(bool manual) {
  uiThread_.Check();
  // The task takes its own copy of the check, so SetUpdateCheck can replace the member while a
  // check is running.
  d_.spawn([this, manual, check = updateCheck_](const Context& ctx) {
    if (check) {
      check(ctx, manual, d_.ui);
    } else if (manual) {
      // An automatic check without an update flow ends silently; only the operator's own request
      // gets an answer.
      postError(d_.state.Translator().T("update_failed"));
    }
  });
}

}  // namespace calverin::desktop
