/*
 * Reduces a snapshot to one tray state, which then selects the icon name and the wording of the
 * menu's status line.
 */
#include "desktop/tray.h"

#include <algorithm>

#include <fmt/format.h>

#include "desktop/pages.h"

namespace calverin::desktop {

// The order of the tests is the precedence: with 2 uncertain and 5 pending jobs the result is
// kError, and with the service offline the counts are not looked at.
TrayState DecideTrayState(const model::ServiceSnapshot& s) {
  if (!s.serviceOnline) return TrayState::kDisconnected;
  if (s.uncertainJobs > 0) return TrayState::kError;
  if (s.pendingJobs > 0) return TrayState::kPrinting;
  // True for an empty list, so a service without printers is kNormal and its status line counts 0.
  if (!std::all_of(s.printers.begin(), s.printers.end(), IsOnline)) return TrayState::kWarning;
  return TrayState::kNormal;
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
  menu.state = DecideTrayState(s);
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
      status = fmt::format("{} · {} {}", t.T("online"), s.printers.size(), printers);
      break;
    }
    // Disconnected, error and warning share this text. An offline printer alone may leave
    // lastError blank, hence the general fallback; a non-blank lastError is shown untrimmed.
    default:
      status = TrimSpace(s.lastError).empty() ? t.T("printer_error") : s.lastError;
      break;
  }
  // Must keep the order of TrayEntry, which indexes this array.
  menu.texts = {t.T("app_name"), status, t.T("detect"), t.T("check_updates"), t.T("open_logs"), t.T("close")};
  return menu;
}

}  // namespace calverin::desktop
