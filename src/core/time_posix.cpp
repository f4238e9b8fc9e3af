#include <time.h>

#include "core/time.h"

namespace calverin {

std::optional<int> LocalUTCOffset(std::chrono::sys_seconds t) {
  const auto count = t.time_since_epoch().count();
  const time_t tt = static_cast<time_t>(count);
  if (static_cast<long long>(tt) != count) return std::nullopt;
  struct tm local {};
  // NULL when the year does not fit the broken-down time.
  if (localtime_r(&tt, &local) == nullptr) return std::nullopt;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace calverin
