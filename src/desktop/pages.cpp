/*
 * Builds the content of each screen from a snapshot and a translator, as plain records without any
 * widget. Route picks the view, and one model function per page fills in its record. The page
 * models share the rule that values last reported before the service stopped answering are not
 * shown as current: statuses become "unknown" and counts become dashes. Printer faults are put
 * into words by DescribePrinter, and the overall verdict on a quiet overview comes from Assess.
 * The functions keep no state between calls, so a page can be rebuilt for every snapshot.
 */
#include "desktop/pages.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/time.h"
#include "desktop/tray.h"
#include "model/connection.h"

namespace calverin::desktop {
namespace {

// HasContent and TrimSpace share this set, so a text counts as having content exactly when
// trimming leaves something.
constexpr std::string_view kSpace = " \t\n\v\f\r";

bool HasContent(std::string_view text) { return text.find_first_not_of(kSpace) != std::string_view::npos; }

Label StatusLabel(bool online, const locale::Translator& t) {
  return online ? Label{t.T("online"), Emphasis::kSuccess} : Label{t.T("offline"), Emphasis::kError};
}

Alert Note(AlertKind kind, std::string message, std::string details = {}) {
  return Alert{.kind = kind, .message = std::move(message), .details = std::move(details),
               .action = AlertAction::kNone, .actionText = {}};
}

// What the service last said is no longer known while it does not answer.
Label Unknown(const locale::Translator& t) { return Label{t.T("unknown"), Emphasis::kSubdued}; }

}  // namespace

// Settings is tested before pairing, so it stays reachable on an unpaired PC, while the other
// pages give way to the pairing view.
View Route(Page page, const model::ServiceSnapshot& snapshot) {
  if (page == Page::kSettings) return View::kSettings;
  if (!snapshot.paired) return View::kPairing;
  switch (page) {
    case Page::kTasks: return View::kTasks;
    case Page::kPrinters: return View::kPrinters;
    default: return View::kOverview;
  }
}

// The default branch serves kInfo, and would also serve a kind added later without a case of its
// own.
uint32_t AlertAccent(AlertKind kind) {
  switch (kind) {
    case AlertKind::kError: return 0xE84855;
    case AlertKind::kWarning: return 0xE09722;
    case AlertKind::kSuccess: return 0x209D62;
    default: return 0x2F66ED;
  }
}

bool IsOnline(const model::PrinterRuntime& printer) { return printer.status == "online"; }

bool IsUsbPrinter(const model::PrinterRuntime& printer) {
  return model::TransportOf(printer.connectionType) == model::Transport::kSpooler;
}

// The first mapping for the id wins if there are several. An empty result means no mapping, and
// PrintersModel relies on that to leave the queue line out.
std::string MappedQueue(const model::ServiceSnapshot& s, uint64_t printerID) {
  for (const auto& mapping : s.usbMappings) {
    if (mapping.printerID == printerID) return mapping.queueName;
  }
  return {};
}

Shell ShellModel(Page current, const locale::Translator& t, std::string_view appVersion) {
  Shell shell{.appName = t.T("app_name"), .version = fmt::format("v{}", appVersion), .nav = {}};
  const struct {
    Page page;
    std::string_view key;
    Icon icon;
  } rows[] = {{Page::kOverview, "overview", Icon::kHome},
              {Page::kPrinters, "printers", Icon::kDocumentPrint},
              {Page::kTasks, "tasks", Icon::kHistory},
              {Page::kSettings, "settings", Icon::kSettings}};
  // The loop runs to the size of shell.nav, not of rows, so the table needs an entry for each nav
  // slot; a shorter one would be read past its end. The order of the rows is the order of the
  // buttons.
  for (size_t i = 0; i < shell.nav.size(); ++i) {
    shell.nav[i] = NavButton{.page = rows[i].page, .text = t.T(rows[i].key), .icon = rows[i].icon,
                             .style = rows[i].page == current ? ButtonStyle::kProminent : ButtonStyle::kLow};
  }
  return shell;
}

OverviewPage OverviewModel(const model::ServiceSnapshot& s, const locale::Translator& t) {
  OverviewPage page;
  page.title = t.T("overview");
  page.subtitle = s.agentName;
  const auto online = static_cast<size_t>(std::count_if(s.printers.begin(), s.printers.end(), IsOnline));
  // With no printers the counts are 0 and 0, which would compare as equal; the test for an empty
  // list makes that card read offline with "0 / 0" instead.
  page.cards = {
      StatusCard{t.T("cloud"), StatusLabel(s.cloudOnline, t), s.lastHeartbeatAt},
      StatusCard{t.T("service"), StatusLabel(s.serviceOnline, t), fmt::format("v{}", s.version)},
      StatusCard{t.T("printer_chain"), StatusLabel(!s.printers.empty() && online == s.printers.size(), t),
                 fmt::format("{} / {}", online, s.printers.size())},
  };
  // Overrides the cards built above by position: 0 is the cloud, 2 the printers. The service card
  // keeps its offline status, which is the one thing still known.
  if (!s.serviceOnline) {
    page.cards[0].status = Unknown(t);
    page.cards[2].status = Unknown(t);
    page.cards[2].detail.clear();
  }
  // A refusal takes the place of lastError, so at most one of the two is shown, and this is the
  // only alert here that carries a button.
  if (s.credentialsRefused) {
    // The service's sentence, in the operator's language, with the way out.
    page.alerts.push_back({.kind = AlertKind::kError, .message = t.T("credentials_refused"), .details = {},
                           .action = AlertAction::kPairAgain, .actionText = t.T("pair_again")});
  } else if (!s.lastError.empty()) {
    // While the service does not answer, this is also how the text set by DisconnectedSnapshot
    // reaches the page.
    page.alerts.push_back(Note(AlertKind::kError, s.lastError));
  }
  // The printers' last states are not shown as if they were current.
  for (const auto& printer : s.serviceOnline ? s.printers : std::vector<model::PrinterRuntime>{}) {
    // An online printer with a message is one that prints but warns (paper nearly out).
    if (IsOnline(printer) && !HasContent(printer.errorMessage)) continue;
    // Printers without a message get this far only when they are not online, hence the general
    // error sentence with no details.
    const Problem problem = HasContent(printer.errorMessage) ? DescribePrinter(printer, t)
                                                             : Problem{t.T("printer_error"), {}};
    page.alerts.push_back(Note(AlertKind::kWarning, fmt::format("{}: {}", printer.name, problem.sentence), problem.details));
  }
  // Keeps the list from being empty. Having no alert so far does not prove that all is well, so
  // Assess decides between the success line and a warning with its cause.
  if (page.alerts.empty()) {
    const Readiness readiness = Assess(s, t);
    if (readiness.state == TrayState::kNormal || readiness.state == TrayState::kPrinting) {
      page.alerts.push_back(Note(AlertKind::kSuccess, t.T("online")));
    } else {
      page.alerts.push_back(Note(AlertKind::kWarning, readiness.cause));
    }
  }
  return page;
}

PrintersPage PrintersModel(const model::ServiceSnapshot& s, const locale::Translator& t) {
  PrintersPage page{.title = t.T("printers"), .detectText = t.T("detect"), .mappingText = t.T("save_mapping"),
                    .printers = {}, .empty = std::nullopt};
  // The status follows IsOnline alone while the problem follows the message too, so an online
  // printer low on paper is shown as ready together with its warning.
  for (const auto& printer : s.printers) {
    const bool online = IsOnline(printer);
    PrinterCard card{
        .printerID = printer.printerID,
        .name = printer.name,
        .connectionType = printer.connectionType,
        .queue = {},
        .status = online ? Label{t.T("printer_ready"), Emphasis::kSuccess}
                         : Label{t.T("printer_error"), Emphasis::kError},
        .problem = DescribePrinter(printer, t),
        .testText = t.T("test_print"),
    };
    if (IsUsbPrinter(printer)) {
      const std::string queue = MappedQueue(s, printer.printerID);
      if (!queue.empty()) card.queue = Fill(t.T("queue_mapped"), "queue", queue);
    }
    // Comes after the card is filled, because it replaces both the status and the problem with
    // neutral values; name and queue stay.
    if (!s.serviceOnline) {
      card.status = Unknown(t);
      card.problem = {};
    }
    page.printers.push_back(std::move(card));
  }
  if (page.printers.empty()) page.empty = Note(AlertKind::kWarning, t.T("not_paired"));
  return page;
}

// A status not named here, such as a pending one, falls through to plain text rather than being
// taken for an error.
Emphasis JobStatusEmphasis(std::string_view status) {
  if (status == "failed" || status == "uncertain") return Emphasis::kError;
  if (status == "claimed" || status == "printing") return Emphasis::kWarning;
  if (status == "printed") return Emphasis::kSuccess;
  return Emphasis::kPlain;
}

std::string FormatJobTime(std::string_view timestamp) {
  auto parsed = ParseTime(timestamp);
  // Unreadable, beyond what a time value holds (before 1678, after 2261) or the zero time
  // that clouds send for an unset time: shown as received.
  if (!parsed || IsZero(*parsed)) return std::string(timestamp);
  // "YYYY-MM-DDTHH:MM:SS..." in local time: the date, a space, hours and minutes.
  const std::string local = FormatLocalTime(*parsed);
  // Cuts by position: from "2024-03-05T14:07:09" characters 0 to 9 give the date and 11 to 15 the
  // time, so the result is "2024-03-05 14:07". A change to the layout of FormatLocalTime would
  // break this.
  return local.substr(0, 10) + " " + local.substr(11, 5);
}

TasksPage TasksModel(const model::ServiceSnapshot& s, const locale::Translator& t) {
  TasksPage page;
  page.title = t.T("tasks");
  page.metrics = {MetricCard{fmt::format("{}", s.pendingJobs), t.T("pending")},
                  MetricCard{fmt::format("{}", s.uncertainJobs), t.T("uncertain")}};
  if (!s.serviceOnline) {
    // Only the counts are blanked; the jobs last received are still listed below.
    for (auto& metric : page.metrics) metric.number = "—";
  }
  for (const auto& job : s.recentJobs) {
    JobCard card;
    // A job without a number is still identifiable by its id, for example "#42".
    card.number = job.printJobNo.empty() ? fmt::format("#{}", job.id) : job.printJobNo;
    card.line = job.lastFailureCode.empty() ? job.jobType : fmt::format("{} · {}", job.jobType, job.lastFailureCode);
    // The raw status doubles as the catalog key, so a new status needs a catalog entry as well as
    // a case in JobStatusEmphasis.
    card.status = Label{t.T(job.status), JobStatusEmphasis(job.status)};
    card.time = FormatJobTime(job.createdAt);
    page.jobs.push_back(std::move(card));
  }
  if (page.jobs.empty()) {
    // Counts over an empty list come from this computer's own journal and queue.
    const bool held = s.serviceOnline && (s.pendingJobs > 0 || s.uncertainJobs > 0);
    // An empty list beside counts above zero would look contradictory, so that case gets its own
    // text.
    page.empty = Note(AlertKind::kInfo, t.T(held ? "tasks_not_listed" : "recent_tasks"));
  }
  return page;
}

SettingsPage SettingsModel(const model::ServiceSnapshot& s, const locale::Translator& t,
                           std::string_view langCode, std::string_view appVersion) {
  SettingsPage page;
  page.title = t.T("settings");
  page.languageTitle = t.T("language");
  std::optional<size_t> chosen, english;
  for (const auto& language : locale::Languages()) {
    // The size before the append is the index the name is about to get: 0 for the first language,
    // 1 for the second.
    if (language.code == langCode) chosen = page.languageNames.size();
    if (language.code == "en") english = page.languageNames.size();
    page.languageNames.emplace_back(language.name);
  }
  // An unknown code falls back to English, and to the first entry if English is not listed either.
  page.selectedLanguage = chosen.value_or(english.value_or(0));
  page.versionTitle = fmt::format("{} · v{}", t.T("current_version"), appVersion);
  page.automaticChecks = t.T("automatic_checks");
  page.checkUpdatesText = t.T("check_updates");
  page.diagnosticsText = t.T("diagnostics");
  page.openLogsText = t.T("open_logs");
  page.unpairText = t.T("unpair");
  page.unpairEnabled = s.paired;
  return page;
}

// Looks up the name as SettingsModel lists it, so the two must go on using the same field of the
// language record.
std::optional<std::string> LanguageChoice(std::string_view optionText, std::string_view langCode) {
  for (const auto& language : locale::Languages()) {
    if (language.name != optionText) continue;
    if (language.code == langCode) return std::nullopt;
    return std::string(language.code);
  }
  return std::nullopt;
}

PairingPage PairingModel(const locale::Translator& t) {
  return PairingPage{
      .title = t.T("pair_title"),
      .help = t.T("pair_help"),
      .steps = {StepBadge{"01", t.T("pair_code")}, StepBadge{"02", t.T("cloud")},
                StepBadge{"03", t.T("printers")}, StepBadge{"04", t.T("test_print")}},
      .placeholder = t.T("pair_code"),
      .pairText = t.T("pair"),
  };
}

std::string TrimSpace(std::string_view text) {
  const size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kSpace);
  // The end is the index of the last character kept, hence the plus one: "  AB12 " has begin 2 and
  // end 5, giving 4 characters.
  return std::string(text.substr(begin, end - begin + 1));
}

PairCodeCheck CheckPairCode(std::string_view text, const locale::Translator& t) {
  PairCodeCheck check{.code = TrimSpace(text), .error = std::nullopt};
  // Measured after trimming, so spaces do not help a short code: " 1234567 " fails with 7 bytes.
  // The code is filled in even on failure, so callers must look at error first.
  if (check.code.size() < 8) check.error = t.T("pair_code");
  return check;
}

}  // namespace calverin::desktop
