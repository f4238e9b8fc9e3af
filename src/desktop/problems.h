// What the operator reads for a raw error text: a translated sentence that names the cause
// and the fix, with the raw text kept for a details line (and for support, who read it in the
// diagnostics archive).
//
// Each table is one row per cause, matched by the first row with a fragment the raw text
// contains (letter case ignored), so a new cause the printers or the service report is one
// more row.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <string>
#include <string_view>

#include "locale/catalog.h"
#include "model/records.h"

namespace calverin::desktop {

struct Problem {
  std::string sentence;  // translated; empty when there is nothing to tell
  std::string details;   // the raw text, empty when it says nothing more than the sentence
  bool operator==(const Problem&) const = default;
};

// A printer's state in words: the cause of its last error with a suggested fix, or, for a
// printer that is not online without a message, that it has not been checked yet (unknown) or
// needs attention. Nothing for an online printer.
Problem DescribePrinter(const model::PrinterRuntime& printer, const locale::Translator& t);

// A printer error as the service reported it (a failed test print): its sentence and the raw
// text as details. An error no row knows becomes the general printer problem.
Problem DescribePrinterError(std::string_view raw, const locale::Translator& t);

// An error the service answered an operator's request with: the sentence for the errors the
// operator can act on; any other text as it came.
std::string DescribeServiceError(std::string_view raw, const locale::Translator& t);

// `text` with the first "{name}" replaced by `value`.
std::string Fill(std::string text, std::string_view name, std::string_view value);

}  // namespace calverin::desktop
