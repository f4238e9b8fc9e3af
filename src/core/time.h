// Time stamps as the system writes them.
//
// Text times: RFC 3339 in UTC with whole seconds and "Z" ("2026-12-14T09:30:00Z").
// Time values: RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
// Any RFC 3339 text (any offset, any fraction) is accepted on reading.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace calverin {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The zero time (0001-01-01T00:00:00Z): what a missing time member decodes to.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

std::string FormatTextTime(Time t);
std::string FormatTimeValue(Time t);
// Local time with its UTC offset and trimmed fraction ("2026-12-14T10:30:00.123+01:00"),
// for log records and the desktop program. Where the system cannot tell the offset it is
// UTC ("Z"); the zero time gives its own text.
std::string FormatLocalTime(Time t);
// The UTC calendar date "YYYY-MM-DD".
std::string FormatUTCDate(Time t);
// Parses RFC 3339; the zero time's text gives kZeroTime.
Result<Time> ParseTime(std::string_view text);

// The same wall-clock moment `days` calendar days earlier in local time.
Time LocalDaysBefore(Time t, int days);

// Seconds east of UTC of the machine's time zone at `t`, or nullopt for a moment the
// system's zone rules do not reach. POSIX: the C library's rules; Windows: the zone rules
// of the system (SystemTimeToTzSpecificLocalTime, years 1601 to 30827), since the C
// runtime's localtime knows nothing before 1970 or after 3000.
std::optional<int> LocalUTCOffset(std::chrono::sys_seconds t);

}  // namespace calverin
