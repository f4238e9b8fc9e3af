/*
 * Turns raw error texts into sentences the operator can act on, by searching them for known
 * fragments. Match walks a table of rows and yields the first that fits, whose key is then
 * translated. Printer texts with no matching row get a general sentence with the raw text as
 * details, while service texts pass through unchanged.
 */
#include "desktop/problems.h"

#include <string>

#include "core/strings.h"
#include "desktop/pages.h"

namespace calverin::desktop {
namespace {

struct Row {
  std::string_view fragments;  // any of them, lower case, separated by "|"
  std::string_view key;        // the sentence's catalog key
};

// Printer errors, most specific first: the transports' texts (network, CUPS, winspool) and
// the printer's own status reports.
constexpr Row kPrinterRows[] = {
    {"queue is not mapped", "printer_not_mapped"},
    {"near end|nearly out|paper low|paper is low", "printer_paper_low"},
    {"paper out|out of paper|no paper|paper end|paper empty", "printer_paper_out"},
    {"cover open|cover is open|door open|door is open", "printer_cover_open"},
    {"jammed|paper jam", "printer_paper_jammed"},
    {"reports an error", "printer_fault"},
    {"spooler is not running", "spooler_stopped"},
    {"does not exist", "printer_queue_missing"},
    {"not accepting jobs|paused", "printer_queue_paused"},
    {"host is missing|invalid host|invalid port|missing port|too many colons|missing ']'|unexpected bracket|no addresses|name or service not known|no such host",
     "printer_address_invalid"},
    {"connection refused|actively refused", "printer_refused"},
    {"reset by peer|broken pipe|short write|not acknowledged|end of stream|connection is closed",
     "printer_interrupted"},
    {"timed out|timeout|deadline exceeded|no route to host|host is down|network is unreachable|unreachable|offline|did not answer",
     "printer_offline"},
};

// Errors of the operator's requests the service words for the terminal client.
constexpr Row kServiceRows[] = {
    {"must finish before unpairing", "unpair_refused"},
};

// The order of the rows decides when several fit: "Offline: connection refused" gives
// printer_refused, because that row stands before the one with "offline". The pointer refers to
// the table passed in, or is null when nothing fits.
template <size_t N>
const Row* Match(const Row (&rows)[N], std::string_view raw) {
  // Only the raw text is lowered, so a fragment containing a capital letter would not match.
  const std::string text = strings::ToLower(raw);
  for (const Row& row : rows) {
    // Takes one fragment per turn: "jammed|paper jam" yields "jammed", then "paper jam", where no
    // bar is left and the rest becomes empty, ending the loop.
    for (std::string_view rest = row.fragments; !rest.empty();) {
      const size_t bar = rest.find('|');
      if (text.find(rest.substr(0, bar)) != std::string::npos) return &row;
      rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
  }
  return nullptr;
}

}  // namespace

Problem DescribePrinterError(std::string_view raw, const locale::Translator& t) {
  const std::string details = TrimSpace(raw);
  if (details.empty()) return {t.T("printer_problem"), {}};
  const Row* row = Match(kPrinterRows, details);
  // Details keep the original capitals, since Match lowers only its own copy.
  return {t.T(row != nullptr ? row->key : "printer_problem"), details};
}

Problem DescribePrinter(const model::PrinterRuntime& printer, const locale::Translator& t) {
  // An online printer may still warn (its paper nearly out).
  if (!TrimSpace(printer.errorMessage).empty()) return DescribePrinterError(printer.errorMessage, t);
  if (IsOnline(printer)) return {};
  // Reached only without a message and when not online; a printer with no status yet is reported
  // as not checked rather than as faulty.
  if (printer.status.empty() || printer.status == model::kStatusUnknown) return {t.T("printer_not_checked"), {}};
  return {t.T("printer_error"), {}};
}

std::string DescribeServiceError(std::string_view raw, const locale::Translator& t) {
  const Row* row = Match(kServiceRows, raw);
  return row != nullptr ? t.T(row->key) : std::string(raw);
}

// Replaces the first occurrence only, and returns a text without the placeholder unchanged. With
// name "queue" and value "Bar-USB", "Windows queue: {queue}" becomes "Windows queue: Bar-USB".
std::string Fill(std::string text, std::string_view name, std::string_view value) {
  const std::string placeholder = "{" + std::string(name) + "}";
  if (const size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
  return text;
}

}  // namespace calverin::desktop
