// Whether this PC can print right now, and the tray's state, icon, tooltip and menu for a
// snapshot.
//
// Thread-safety: pure functions of their arguments.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "locale/catalog.h"
#include "model/records.h"

namespace calverin::desktop {

// In the order of precedence: the first that holds wins.
enum class TrayState { kDisconnected, kError, kPrinting, kWarning, kNormal };

// The answer to "can this PC print right now?": the state, and what keeps it from printing
// as a sentence (empty in the printing and normal states). Beyond the printers and the job
// counts it weighs the pairing, the cloud and the service's problem message:
//
//   disconnected  the service does not answer (its message, or "Needs attention" before the
//                 first answer); the PC is not paired; the cloud cannot be reached
//   error         the cloud refuses the PC's credentials; uncertain jobs (the service's
//                 message or "Needs attention"); any other problem message of the service
//   printing      jobs pending
//   warning       a printer is not online (the first one's name and cause)
//   normal        otherwise, also with no printers at all
struct Readiness {
  TrayState state = TrayState::kDisconnected;
  std::string cause;
  bool operator==(const Readiness&) const = default;
};
Readiness Assess(const model::ServiceSnapshot& s, const locale::Translator& t);

// The embedded picture of each state ("tray-normal.png", ...).
std::string_view TrayIconName(TrayState state);

// The six entries, in menu order; the tray's own quit entry follows them.
enum class TrayEntry { kShowWindow, kStatus, kDetect, kCheckUpdates, kOpenLogs, kClose };

struct TrayMenu {
  TrayState state = TrayState::kDisconnected;
  std::array<std::string, 6> texts;  // indexed by TrayEntry
  // The icon's tooltip: the program, the state in words and the status text.
  std::string tooltip;
  bool operator==(const TrayMenu&) const = default;
};

TrayMenu TrayModel(const model::ServiceSnapshot& s, const locale::Translator& t);

}  // namespace calverin::desktop
