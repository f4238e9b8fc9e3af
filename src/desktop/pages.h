// What each screen of the desktop program shows for a snapshot: the shell's header and
// sidebar, the routing between pages and the content of the five pages, as plain records
// that the widget layer turns into widgets one to one. Every text is already translated.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/problems.h"
#include "locale/catalog.h"
#include "model/records.h"

namespace calverin::desktop {

// The pages the sidebar chooses between.
enum class Page { kOverview, kPrinters, kTasks, kSettings };
// What the content area shows: a page, or the pairing page in place of the first three
// while the PC is not paired.
enum class View { kOverview, kPrinters, kTasks, kSettings, kPairing };

View Route(Page page, const model::ServiceSnapshot& snapshot);

// Text emphasis: plain is the foreground colour; the others are theme colours.
enum class Emphasis { kPlain, kPrimary, kSubdued, kSuccess, kWarning, kError };
enum class ButtonStyle { kPlain, kProminent, kLow, kDanger };
enum class Icon {
  kNone, kHome, kDocumentPrint, kHistory, kSettings, kViewRefresh, kLogin, kDownload,
  kDocumentSave, kFolderOpen,
};

struct Label {
  std::string text;
  Emphasis emphasis = Emphasis::kPlain;
  bool bold = false;
  bool operator==(const Label&) const = default;
};

enum class AlertKind { kError, kWarning, kSuccess, kInfo };
// The accent bar's colour as 0xRRGGBB.
uint32_t AlertAccent(AlertKind kind);

// What an alert's button does.
enum class AlertAction { kNone, kPairAgain };

struct Alert {
  AlertKind kind = AlertKind::kInfo;
  std::string message;
  std::string details;  // a raw error beneath the message, smaller; empty for none
  AlertAction action = AlertAction::kNone;
  std::string actionText;
  bool operator==(const Alert&) const = default;
};

// A printer counts as online only with the status "online" exactly.
bool IsOnline(const model::PrinterRuntime& printer);
// Printers that are mapped to local print queues (model::Transport::kSpooler).
bool IsUsbPrinter(const model::PrinterRuntime& printer);
// The queue a printer is mapped to, empty for none.
std::string MappedQueue(const model::ServiceSnapshot& s, uint64_t printerID);

// ---- shell

struct NavButton {
  Page page = Page::kOverview;
  std::string text;
  Icon icon = Icon::kNone;
  ButtonStyle style = ButtonStyle::kLow;  // prominent for the current page
  bool operator==(const NavButton&) const = default;
};

struct Shell {
  std::string appName;
  std::string version;  // "v" and the program's version
  std::array<NavButton, 4> nav;
  bool operator==(const Shell&) const = default;
};

Shell ShellModel(Page current, const locale::Translator& t, std::string_view appVersion);

// ---- overview

struct StatusCard {
  std::string title;
  Label status;  // "Online" (success), "Offline" (error), or "Unknown" (subdued) while the service does not answer
  std::string detail;
  bool operator==(const StatusCard&) const = default;
};

struct OverviewPage {
  std::string title;
  std::string subtitle;  // the agent's name; empty for none
  std::array<StatusCard, 3> cards;  // cloud, service, printers
  std::vector<Alert> alerts;        // never empty
  bool operator==(const OverviewPage&) const = default;
};

OverviewPage OverviewModel(const model::ServiceSnapshot& s, const locale::Translator& t);

// ---- printers

struct PrinterCard {
  uint64_t printerID = 0;
  std::string name;
  std::string connectionType;
  std::string queue;  // a USB printer's local queue ("Windows queue: Bar-USB"); empty for others
  // "Ready" (success) or "Needs attention" (error); "Unknown" (subdued) while the service
  // does not answer
  Label status;
  Problem problem;  // the cause and fix of a printer that is not ready, with its raw error
  std::string testText;
  bool operator==(const PrinterCard&) const = default;
};

struct PrintersPage {
  std::string title;
  std::string detectText;
  std::string mappingText;
  std::vector<PrinterCard> printers;
  std::optional<Alert> empty;  // the warning shown instead of an empty list
  bool operator==(const PrintersPage&) const = default;
};

PrintersPage PrintersModel(const model::ServiceSnapshot& s, const locale::Translator& t);

// ---- tasks

struct MetricCard {
  std::string number;  // "—" while the service does not answer
  std::string label;
  bool operator==(const MetricCard&) const = default;
};

struct JobCard {
  std::string number;  // the job number, or "#" and the job's id
  std::string line;    // job type, and " · " with the failure code when there is one
  Label status;
  std::string time;    // local creation time (FormatJobTime)
  bool operator==(const JobCard&) const = default;
};

struct TasksPage {
  std::string title;
  std::array<MetricCard, 2> metrics;  // pending, uncertain
  std::vector<JobCard> jobs;
  std::optional<Alert> empty;
  bool operator==(const TasksPage&) const = default;
};

TasksPage TasksModel(const model::ServiceSnapshot& s, const locale::Translator& t);

// The emphasis of a job status label.
Emphasis JobStatusEmphasis(std::string_view status);

// An RFC 3339 time as local "YYYY-MM-DD HH:MM"; any other text, the zero time and times
// out of range unchanged.
std::string FormatJobTime(std::string_view timestamp);

// ---- settings

struct SettingsPage {
  std::string title;
  std::string languageTitle;
  std::vector<std::string> languageNames;  // the 31 languages, each in itself
  size_t selectedLanguage = 0;             // the chosen code's entry, else English
  std::string versionTitle;                // "Current version · v0.1.0.5"
  std::string automaticChecks;
  std::string checkUpdatesText;
  std::string diagnosticsText;
  std::string openLogsText;
  std::string unpairText;
  bool unpairEnabled = false;
  bool operator==(const SettingsPage&) const = default;
};

SettingsPage SettingsModel(const model::ServiceSnapshot& s, const locale::Translator& t,
                           std::string_view langCode, std::string_view appVersion);

// The code to switch to when the operator picks the language option with this text, or
// nothing when the text names no language or the language is already the chosen one.
std::optional<std::string> LanguageChoice(std::string_view optionText, std::string_view langCode);

// ---- pairing

struct StepBadge {
  std::string number;
  std::string text;
  bool operator==(const StepBadge&) const = default;
};

struct PairingPage {
  std::string title;
  std::string help;
  std::array<StepBadge, 4> steps;
  std::string placeholder;
  std::string pairText;
  bool operator==(const PairingPage&) const = default;
};

PairingPage PairingModel(const locale::Translator& t);

// Surrounding white space removed.
std::string TrimSpace(std::string_view text);

// The code to send for what the operator typed (without surrounding white space), or the
// validation error's text when it is shorter than 8 bytes.
struct PairCodeCheck {
  std::string code;
  std::optional<std::string> error;
};
PairCodeCheck CheckPairCode(std::string_view text, const locale::Translator& t);

}  // namespace calverin::desktop
