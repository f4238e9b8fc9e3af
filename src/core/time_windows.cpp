/*
 * Finds the local UTC offset by having Windows convert a UTC moment to local time and subtracting
 * the two.
 */
#include <windows.h>

#include "core/time.h"

namespace calverin {

std::optional<int> LocalUTCOffset(std::chrono::sys_seconds t) {
  using namespace std::chrono;
  // What a SYSTEMTIME holds.
  if (t < sys_days{year{1601} / 1 / 1} || t >= sys_days{year{30828} / 1 / 1}) return std::nullopt;
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{t - day};
  SYSTEMTIME utc{};
  // The range check above keeps the year within what the unsigned 16-bit field holds.
  utc.wYear = static_cast<WORD>(int(ymd.year()));
  utc.wMonth = static_cast<WORD>(unsigned(ymd.month()));
  utc.wDay = static_cast<WORD>(unsigned(ymd.day()));
  utc.wHour = static_cast<WORD>(hms.hours().count());
  utc.wMinute = static_cast<WORD>(hms.minutes().count());
  utc.wSecond = static_cast<WORD>(hms.seconds().count());
  SYSTEMTIME local{};
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return std::nullopt;
  // The full local date is rebuilt because it may differ from the UTC one: 23:30 UTC and 00:30 the
  // next day give 3600, not a negative number.
  const sys_seconds wall = sys_days{year{local.wYear} / local.wMonth / local.wDay} + hours(local.wHour) +
                           minutes(local.wMinute) + seconds(local.wSecond);
  return static_cast<int>((wall - t).count());
}

}  // namespace calverin
