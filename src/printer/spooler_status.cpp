#include "printer/spooler_status.h"

#include <algorithm>
#include <array>

#include "printer/spooler.h"

namespace calverin::printer {
namespace {

// printer-state-reasons keywords (RFC 8011 and the CUPS additions) that mean the queue
// cannot print now, in the spirit of the Windows mask: paused, offline, out of paper,
// jammed, open, full, out of toner or memory. A keyword counts in its bare form and with
// "-report": CUPS backends report an offline or empty device as "-report" so that the
// queue itself is not stopped, yet nothing prints until the operator acts. "-warning"
// keywords (media-low-warning, toner-low-warning ...) never block, and every keyword with
// "-error" does, whatever its name.
constexpr std::array<std::string_view, 16> kBlockingReasons = {
    "paused",         "moving-to-paused", "offline",        "shutdown",
    "media-empty",    "media-needed",     "media-jam",      "input-tray-missing",
    "door-open",      "cover-open",       "interlock-open", "output-area-full",
    "output-tray-missing", "toner-empty", "marker-supply-empty", "spool-area-full",
};

constexpr int kPrinterStateStopped = 5;

bool CutSuffix(std::string_view& s, std::string_view suffix) {
  if (!s.ends_with(suffix)) return false;
  s.remove_suffix(suffix.size());
  return true;
}

}  // namespace

const Error& ErrQueueNeedsAttention() {
  static const Error err =
      Error::Sentinel("Windows printer queue is paused, offline, or requires attention");
  return err;
}

bool WindowsQueueReady(uint32_t status) { return (status & kWindowsNotReadyMask) == 0; }

bool CupsReasonBlocks(std::string_view reason) {
  if (reason.empty() || reason == "none") return false;
  if (reason.ends_with("-error")) return true;
  if (reason.ends_with("-warning")) return false;
  CutSuffix(reason, "-report");
  return std::find(kBlockingReasons.begin(), kBlockingReasons.end(), reason) !=
         kBlockingReasons.end();
}

Status CupsQueueReadiness(std::string_view queueName, const CupsQueueState& state) {
  if (!state.acceptingJobs) {
    return Err(fmt::format("print queue {} is not accepting jobs", Quote(queueName)));
  }
  if (state.printerState == kPrinterStateStopped) return Err(ErrQueueNeedsAttention());
  for (const auto& reason : state.stateReasons) {
    if (CupsReasonBlocks(reason)) return Err(ErrQueueNeedsAttention());
  }
  return OkStatus();
}

bool ValidCupsQueueName(std::string_view name) {
  if (name.empty() || name.size() > 127) return false;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= ' ' || c == 0x7F) return false;
    if (c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#') return false;
  }
  return true;
}

}  // namespace calverin::printer
