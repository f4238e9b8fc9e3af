#include <gtest/gtest.h>

#include <cstdlib>

#include "core/time.h"

namespace calverin {
namespace {

using namespace std::chrono;

TEST(Time, FormatsTextTimesAndTimeValues) {
  const Time t = sys_days{2026y / December / 14} + 9h + 30min + 5s + 120ms;
  EXPECT_EQ(FormatTextTime(t), "2026-12-14T09:30:05Z");
  EXPECT_EQ(FormatTimeValue(t), "2026-12-14T09:30:05.12Z");
  // Trailing zeros are dropped, so 120ms prints as .12, but 120ms + 3ns needs all nine digits.
  EXPECT_EQ(FormatTimeValue(t + 3ns), "2026-12-14T09:30:05.120000003Z");
  EXPECT_EQ(FormatTimeValue(sys_days{2026y / December / 14}), "2026-12-14T00:00:00Z");
  EXPECT_EQ(FormatTimeValue(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatUTCDate(t), "2026-12-14");
}

TEST(Time, ParsesAnyRFC3339) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"2026-12-14T09:30:05Z", "2026-12-14T09:30:05Z"},
      {"2026-12-14T10:30:05.123456789+01:00", "2026-12-14T09:30:05.123456789Z"},
      {"2026-12-14t09:30:05.1000z", "2026-12-14T09:30:05.1Z"},
      {"2026-12-13T23:00:00-10:30", "2026-12-14T09:30:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2026-12-14 09:30:05Z", ""},
      {"2026-12-14T09:30:05", ""},
      {"2026-02-30T09:30:05Z", ""},
      {"2026-12-14T09:30:05.Z", ""},
      {"2026-12-14T09:30:05Zjunk", ""},
  };
  // An empty want means the text must be refused. Offsets are subtracted to reach UTC: 23:00 on
  // the 13th at -10:30 is 09:30 on the 14th.
  for (const auto& c : cases) {
    auto got = ParseTime(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(FormatTimeValue(*got), c.want);
    }
  }
}

TEST(Time, LocalTimeCarriesTheOffset) {
  const Time t = sys_days{2026y / December / 14} + 9h + 30min + 250ms;
  // Only the shape is checked: the machine's own zone decides the offset.
  const std::string local = FormatLocalTime(t);
  // Date and time take 19 characters, ".25" takes 3 and the shortest zone, "Z", takes 1, which
  // makes 23. A numeric zone such as +01:00 has its sign six characters from the end.
  ASSERT_GE(local.size(), 23u);
  EXPECT_EQ(local.substr(19, 3), ".25") << local;
  EXPECT_TRUE(local.ends_with("Z") || local[local.size() - 6] == '+' ||
              local[local.size() - 6] == '-')
      << local;
  // Going back 14 local days equals 14 times 24 hours only if the zone's offset is the same on
  // both dates.
  EXPECT_EQ(LocalDaysBefore(t, 14) + days(14) - t, nanoseconds(0)) << "no DST change in between";
}

// Clouds send years far from today (the zero time for "unset", typing slips): every time
// that parses formats in local time on both C runtimes, and the local text reads back as
// the same moment; the rest is refused with a reason, never undefined behaviour.
TEST(Time, EveryYearThatParsesFormatsAndReadsBack) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {"0001-01-01T00:00:01Z", "parsing time \"0001-01-01T00:00:01Z\": year out of range"},
      {"1677-12-31T23:59:59Z", "parsing time \"1677-12-31T23:59:59Z\": year out of range"},
      {"1678-01-01T00:00:00Z", ""},
      {"1969-07-20T20:17:40.5Z", ""},
      {"1969-12-31T23:59:59.999999999Z", ""},
      {"1970-01-01T00:00:00Z", ""},
      {"2038-01-19T03:14:08Z", ""},
      {"2261-12-31T23:59:59.999Z", ""},
      {"2262-01-01T00:00:00Z", "parsing time \"2262-01-01T00:00:00Z\": year out of range"},
      {"3001-01-01T00:00:00Z", "parsing time \"3001-01-01T00:00:00Z\": year out of range"},
      {"9999-12-31T23:59:59Z", "parsing time \"9999-12-31T23:59:59Z\": year out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(FormatTimeValue(*t), c.text);
    EXPECT_TRUE(LocalUTCOffset(floor<seconds>(*t)).has_value()) << "the zone rules reach every representable year";
    const std::string local = FormatLocalTime(*t);
    auto back = ParseTime(local);
    ASSERT_TRUE(back) << local;
    EXPECT_EQ(*back, *t) << local;
  }
}

TEST(Time, TheEndsOfTheRangeFormatWithoutOverflow) {
  // The zero time is the first representable moment; the moments right after it and the
  // last one split into seconds and a fraction that would overflow if done naively.
  EXPECT_EQ(FormatLocalTime(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTextTime(kZeroTime), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatTimeValue(kZeroTime + 1ns), "1677-09-21T00:12:43.145224193Z");
  EXPECT_EQ(FormatTextTime(kZeroTime + 1ns), "1677-09-21T00:12:43Z");
  EXPECT_EQ(FormatUTCDate(kZeroTime), "1677-09-21");
  EXPECT_EQ(FormatTimeValue(Time::max()), "2262-04-11T23:47:16.854775807Z");
  for (Time t : {kZeroTime + 1ns, Time::max()}) {
    const std::string local = FormatLocalTime(t);
    EXPECT_GE(local.size(), 20u) << local;
  }
  EXPECT_EQ(LocalDaysBefore(kZeroTime + 1ns, 14), kZeroTime) << "nothing before the zero time";
}

}  // namespace
}  // namespace calverin
