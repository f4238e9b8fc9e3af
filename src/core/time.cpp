/*
 * Converts between nanosecond time stamps and RFC 3339 text, and steps back whole days in local
 * time. The formatters send the zero time's fixed text or split the stamp into seconds and
 * nanoseconds for FormatParts; FormatUTCDate needs the day alone. Parsing checks the shape of the
 * text first, then the calendar, then the range a nanosecond count can hold.
 */
#include "core/time.h"

namespace calverin {
namespace {

using namespace std::chrono;

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Works on the absolute value so that the sign appears once: -12600 gives 12600 / 3600 = 3 and 210
// % 60 = 30, hence "-03:30". Seconds in an offset are not printed.
std::string OffsetText(int offsetSeconds) {
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const int a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

// The caller has already added the offset to secs; here it only labels the result.
std::string FormatParts(sys_seconds secs, long long nanos, bool fraction, int offsetSeconds) {
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss hms{secs - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (fraction && nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5'000'000 becomes "005000000", then "005"
    // once the trailing zeros go.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += offsetSeconds == 0 ? std::string("Z") : OffsetText(offsetSeconds);
  return out;
}

// Whole seconds (rounded down) and the nanoseconds after them, without the overflow of
// converting the seconds back to nanoseconds near the ends of the range.
struct SplitTime {
  sys_seconds secs;
  long long nanos;
};
SplitTime Split(Time t) {
  const long long ns = t.time_since_epoch().count();
  long long s = ns / 1'000'000'000;
  long long rest = ns % 1'000'000'000;
  // Division truncates toward zero, so moments before 1970 need a correction: -1 ns gives s = 0
  // and rest = -1, which become -1 and 999'999'999.
  if (rest < 0) {
    rest += 1'000'000'000;
    --s;
  }
  return {sys_seconds{seconds{s}}, rest};
}

// Accepts exactly n decimal digits, with no sign or space, and leaves out untouched on failure.
bool ParseDigits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string FormatTextTime(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  return FormatParts(Split(t).secs, 0, false, 0);
}

std::string FormatTimeValue(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  const auto [secs, nanos] = Split(t);
  return FormatParts(secs, nanos, true, 0);
}

std::string FormatLocalTime(Time t) {
  if (IsZero(t)) return std::string(kZeroText);
  const auto [secs, nanos] = Split(t);
  const int offset = LocalUTCOffset(secs).value_or(0);
  // One offset both shifts the clock and labels it: 09:30 UTC with 3600 prints as 10:30 and
  // "+01:00".
  return FormatParts(secs + seconds(offset), nanos, true, offset);
}

std::string FormatUTCDate(Time t) {
  // Floor, not truncation, puts a moment just before 1970 on 1969-12-31.
  const year_month_day ymd{floor<days>(t)};
  return fmt::format("{:04d}-{:02d}-{:02d}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()));
}

Result<Time> ParseTime(std::string_view s) {
  auto bad = [&] { return Err(fmt::format("parsing time {}: not RFC 3339", Quote(s))); };
  int y, mo, d, h, mi, sec;
  // Nineteen characters of date and time plus at least a "Z" make 20; this length test comes first
  // because the separators are then indexed directly.
  if (s.size() < 20 || !ParseDigits(s, 0, 4, y) || s[4] != '-' || !ParseDigits(s, 5, 2, mo) ||
      s[7] != '-' || !ParseDigits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') ||
      !ParseDigits(s, 11, 2, h) || s[13] != ':' || !ParseDigits(s, 14, 2, mi) || s[16] != ':' ||
      !ParseDigits(s, 17, 2, sec)) {
    return bad();
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded.
      if (digits < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500'000'000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!ParseDigits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !ParseDigits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  // Must come before the range check, which would reject year 1.
  if (s.substr(0, 19) == kZeroText.substr(0, 19) && nanos == 0 && offset == 0) return kZeroTime;
  // Representable range of a nanosecond count: about the years 1678 to 2262.
  if (y < 1678 || y > 2261) return Err(fmt::format("parsing time {}: year out of range", Quote(s)));
  // Local time minus its offset is UTC: 10:30+01:00 becomes 09:30. A leap second, :60, is folded
  // into :59.
  const auto secs = sys_days{ymd}.time_since_epoch() + hours(h) + minutes(mi) +
                    seconds(sec == 60 ? 59 : sec) - seconds(offset);
  return Time{duration_cast<nanoseconds>(secs) + nanoseconds(nanos)};
}

Time LocalDaysBefore(Time t, int daysBack) {
  const auto [secs, nanos] = Split(t);
  // The wall clock `daysBack` days earlier, turned back into UTC with the offset of that
  // moment: first guessed with today's offset, then with the offset at the guess (the two
  // differ across a daylight-saving change).
  const seconds now = seconds(LocalUTCOffset(secs).value_or(0));
  // Local readings are held here as if they were UTC. Say it is 10:00 at +02:00 and the target day
  // is at +01:00: the guess is 08:00 UTC, the offset found there is 3600, and the result is 09:00
  // UTC, which again reads 10:00 locally.
  const sys_seconds wall = secs + now - days(daysBack);
  const sys_seconds guess = wall - now;
  const sys_seconds back = wall - seconds(LocalUTCOffset(guess).value_or(static_cast<int>(now.count())));
  // Nothing before the zero time, which is also the first representable moment.
  if (back <= Split(kZeroTime).secs + seconds(1)) return kZeroTime;
  // The seconds fit a nanosecond count only because of the check above: Split rounds the zero time
  // down to a second that lies just below the range, hence the extra second there.
  return Time{back.time_since_epoch()} + nanoseconds(nanos);
}

}  // namespace calverin
