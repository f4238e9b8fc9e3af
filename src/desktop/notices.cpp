/*
 * Compares each service snapshot with the one before it and turns changes for the worse into
 * notifications. Update holds the previous snapshot and picks out the transitions; due then drops
 * a cause that was told too recently. The order of calls matters, since each snapshot becomes the
 * baseline for the next.
 */
#include "desktop/notices.h"

#include <utility>

#include <fmt/format.h>

#include "desktop/pages.h"
#include "desktop/problems.h"

namespace calverin::desktop {

// The time is stored only when a notice passes, so a dropped repeat does not prolong the silence:
// with five minutes, told at 0:00, repeats at 2:00 and 4:00 are dropped and one at 5:00 passes.
bool Notices::due(const std::string& cause) {
  const auto now = clock_.Steady();
  const auto it = told_.find(cause);
  if (it != told_.end() && now - it->second < quiet_) return false;
  told_.insert_or_assign(cause, now);
  return true;
}

std::vector<Notice> Notices::Update(const model::ServiceSnapshot& s, const locale::Translator& t) {
  uiThread_.Check();
  std::vector<Notice> out;
  if (!last_) {
    last_ = s;
    return out;
  }
  // Stored before the early return below, so the baseline moves on through an outage as well.
  const model::ServiceSnapshot before = *std::exchange(last_, s);
  auto tell = [&](std::string cause, std::string_view titleKey, std::string message) {
    if (due(cause)) out.push_back({std::move(cause), t.T(titleKey), std::move(message)});
  };

  if (before.serviceOnline && !s.serviceOnline) {
    tell("service", "notice_service", t.T("service_disconnected"));
  }
  // What follows comes from the service itself: a snapshot made up while it does not answer
  // keeps the last values and says nothing new about them.
  if (!s.serviceOnline || !before.serviceOnline || !s.paired) return out;

  if (s.credentialsRefused && !before.credentialsRefused) {
    tell("credentials", "notice_cloud", t.T("credentials_refused"));
  } else if (before.cloudOnline && !s.cloudOnline && !s.credentialsRefused) {
    // A refusal also rules out the offline notice, so one cause is not told twice.
    tell("cloud", "notice_cloud", t.T("cloud_offline"));
  }
  for (const auto& printer : s.printers) {
    if (IsOnline(printer)) continue;
    for (const auto& was : before.printers) {
      // Matched by id, so a printer that first appears already offline gives no notice.
      if (was.printerID != printer.printerID || !IsOnline(was)) continue;
      tell(fmt::format("printer:{}", printer.printerID), "notice_printer",
           fmt::format("{}: {}", printer.name, DescribePrinter(printer, t).sentence));
    }
  }
  if (s.uncertainJobs > before.uncertainJobs) tell("uncertain", "notice_uncertain", t.T("uncertain_detail"));
  return out;
}

}  // namespace calverin::desktop
