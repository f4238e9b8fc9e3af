// The tray's state, icon and menu for a snapshot.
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

TrayState DecideTrayState(const model::ServiceSnapshot& s);
// The embedded picture of each state ("tray-normal.png", ...).
std::string_view TrayIconName(TrayState state);

// The six entries, in menu order; the tray's own quit entry follows them.
enum class TrayEntry { kShowWindow, kStatus, kDetect, kCheckUpdates, kOpenLogs, kClose };

struct TrayMenu {
  TrayState state = TrayState::kDisconnected;
  std::array<std::string, 6> texts;  // indexed by TrayEntry
  bool operator==(const TrayMenu&) const = default;
};

TrayMenu TrayModel(const model::ServiceSnapshot& s, const locale::Translator& t);

}  // namespace calverin::desktop
