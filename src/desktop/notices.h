// The desktop notifications: news the operator should hear of even with the window hidden —
// a printer that went offline, the cloud or the service becoming unreachable, the cloud
// refusing this PC, a job that ended uncertain.
//
// Each is told once when it happens, never for a state that was already so when the
// program started (the first snapshot is the baseline), and at most once per cause (each
// printer being a cause of its own) within the quiet period, so a flapping printer or a
// network that comes and goes does not flood the desktop.
//
// Thread-safety: not safe for concurrent use; the program calls it on the UI thread (checked
// in debug builds).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/sequence_checker.h"
#include "locale/catalog.h"
#include "model/records.h"

namespace calverin::desktop {

inline constexpr std::chrono::minutes kNoticeQuietPeriod{5};

struct Notice {
  std::string cause;  // "service", "cloud", "credentials", "uncertain", "printer:<id>"
  std::string title;
  std::string message;
  bool operator==(const Notice&) const = default;
};

class Notices {
 public:
  explicit Notices(const Clock& clock, std::chrono::nanoseconds quiet = kNoticeQuietPeriod)
      : clock_(clock), quiet_(quiet) {}

  // The notices for the change from the previous snapshot to this one.
  std::vector<Notice> Update(const model::ServiceSnapshot& s, const locale::Translator& t);

 private:
  bool due(const std::string& cause);

  const Clock& clock_;
  std::chrono::nanoseconds quiet_;
  std::optional<model::ServiceSnapshot> last_;
  std::map<std::string, SteadyClock::time_point> told_;
  SequenceChecker uiThread_;
};

}  // namespace calverin::desktop
