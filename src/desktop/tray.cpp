/*
 * Turns a service snapshot into what the tray shows. Assess picks one state and its cause from a
 * chain of checks in which the first match wins. TrayModel builds the status line, menu texts and
 * tooltip from that result, and TrayIconName maps the state to a picture.
 */
#include "desktop/tray.h"

#include <fmt/format.h>

#include "desktop/pages.h"
#include "desktop/problems.h"

namespace calverin::desktop {
namespace {

// The service's message when it has one, else the fallback's text.
std::string MessageOr(const model::ServiceSnapshot& s, const locale::Translator& t, std::string_view fallback) {
  // A message of only white space counts as none; a real one is returned untrimmed.
  return TrimSpace(s.lastError).empty() ? t.T(fallback) : s.lastError;
}

std::string_view StateKey(TrayState state) {
  switch (state) {
    case TrayState::kDisconnected: return "tray_state_disconnected";
    case TrayState::kError: return "tray_state_error";
    case TrayState::kPrinting: return "tray_state_printing";
    case TrayState::kWarning: return "tray_state_warning";
    default: return "tray_state_normal";
  }
}

}  // namespace

// The order decides overlaps: with lastError set and 3 pending jobs the state is kError, not
// kPrinting, and an unpaired PC is told so before the cloud is looked at.
Readiness Assess(const model::ServiceSnapshot& s, const locale::Translator& t) {
  if (!s.serviceOnline) return {TrayState::kDisconnected, MessageOr(s, t, "printer_error")};
  if (!s.paired) return {TrayState::kDisconnected, t.T("not_paired_cause")};
  if (s.credentialsRefused) return {TrayState::kError, t.T("credentials_refused")};
  if (!s.cloudOnline) return {TrayState::kDisconnected, MessageOr(s, t, "cloud_offline")};
  // Precedes the lastError check so that uncertain jobs count as an error even without a message.
  if (s.uncertainJobs > 0) return {TrayState::kError, MessageOr(s, t, "printer_error")};
  if (!TrimSpace(s.lastError).empty()) return {TrayState::kError, s.lastError};
  if (s.pendingJobs > 0) return {TrayState::kPrinting, {}};
  for (const auto& printer : s.printers) {
    // Only the first printer that is not online is named, even if several are.
    if (IsOnline(printer)) continue;
    return {TrayState::kWarning, fmt::format("{}: {}", printer.name, DescribePrinter(printer, t).sentence)};
  }
  return {TrayState::kNormal, {}};
}

std::string_view TrayIconName(TrayState state) {
  switch (state) {
    case TrayState::kDisconnected: return "tray-disconnected.png";
    case TrayState::kError: return "tray-error.png";
    case TrayState::kPrinting: return "tray-printing.png";
    case TrayState::kWarning: return "tray-warning.png";
    default: return "tray-normal.png";
  }
}

TrayMenu TrayModel(const model::ServiceSnapshot& s, const locale::Translator& t) {
  TrayMenu menu;
  const Readiness readiness = Assess(s, t);
  menu.state = readiness.state;
  std::string status;
  switch (menu.state) {
    case TrayState::kPrinting:
      status = fmt::format("{} · {}", t.T("pending"), s.pendingJobs);
      break;
    case TrayState::kNormal: {
      // Lower case for the running text. The catalogs' letters that have case are ASCII, and
      // bytes of other characters must stay as they are whatever the C locale says.
      std::string printers = t.T("printers");
      for (char& c : printers) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      // Reached only when no printer is offline, so the full count is the online count; with no
      // printers it shows 0.
      status = fmt::format("{} · {} {}", t.T("online"), s.printers.size(), printers);
      break;
    }
    default:
      status = readiness.cause;
      break;
  }
  // The positions must match TrayEntry, which indexes this array.
  menu.texts = {t.T("app_name"), status, t.T("detect"), t.T("check_updates"), t.T("open_logs"), t.T("close")};
  menu.tooltip = fmt::format("{}\n{}\n{}", t.T("app_name"), t.T(StateKey(menu.state)), status);
  return menu;
}

}  // namespace calverin::desktop
