/*
 * Tests the cron schedule parser and the conversion of instants into zone-local moments.
 * Schedule::Parse returns a result that tests false on failure and carries an error message; one
 * test pins the exact message for each kind of malformed expression. The other tests check the
 * value sets expanded for the five segments (minute, hour, day of month, month, day of week), that
 * macros expand to equal five-segment expressions, and IsDue against wall-clock moments. At and
 * UTCMoment build those moments from calendar fields in UTC, and the last test loads fixed-offset
 * zones and checks how the fields shift.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "tw/tools/cron/schedule.h"
#include "tw/tools/cron/timezone.h"

using namespace tw::cron;
using namespace std::chrono;

namespace {

// Builds a UTC instant from calendar fields with std::chrono calendar arithmetic: At(2025, 12, 31,
// 23, 30) is the start of 31 December 2025 plus 23 h 30 min.
sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi) {
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi);
}

// Every IsDue case uses UTC, so the Moment fields read exactly as the numbers passed in.
Moment UTCMoment(int y, unsigned mo, unsigned d, int h, int mi) { return NewMoment(At(y, mo, d, h, mi), Timezone::UTC()); }

// Wrong segment counts, doubled or leading spaces, and unknown macros ("@every", or "@HOURLY" in
// upper case) all give this one message, which the cases below expect.
const std::string kSegments =
    "invalid cron expression - must be a valid macro or to have exactly 5 space separated segments";

}  // namespace

TEST(Schedule, ParseErrors) {
  struct Case {
    const char* expr;
    std::string want;
  };
  // A trailing tab is not a separator: it stays inside the last segment and fails as a number. A
  // step must lie between 1 and the segment maximum (59, 23 or 6). "-5" fails on an empty first
  // range part, and "99999999999" overflows the integer parse.
  const Case cases[] = {
      {"", kSegments},
      {"* * * *", kSegments},
      {"* * * * * *", kSegments},
      {"*  * * * *", kSegments},
      {" * * * * *", kSegments},
      {"* * * * *\t", "parsing \"*\t\": invalid syntax"},
      {"@every 5m", kSegments},
      {"@HOURLY", kSegments},
      {"*/5/2 * * * *", "invalid segment step format - must be in the format */n or 1-30/n"},
      {"*/0 * * * *", "invalid segment step boundary - the step must be between 1 and the 59"},
      {"*/60 * * * *", "invalid segment step boundary - the step must be between 1 and the 59"},
      {"* */24 * * *", "invalid segment step boundary - the step must be between 1 and the 23"},
      {"* * * * */7", "invalid segment step boundary - the step must be between 1 and the 6"},
      {"*/x * * * *", "parsing \"x\": invalid syntax"},
      {"*/ * * * *", "parsing \"\": invalid syntax"},
      {"5/10 * * * *", "invalid segment step - step > 1 could be used only with the wildcard or range format"},
      {"60 * * * *", "invalid segment value - must be between the min and max of the segment"},
      {"* 24 * * *", "invalid segment value - must be between the min and max of the segment"},
      {"* * 0 * *", "invalid segment value - must be between the min and max of the segment"},
      {"* * 32 * *", "invalid segment value - must be between the min and max of the segment"},
      {"* * * 0 *", "invalid segment value - must be between the min and max of the segment"},
      {"* * * 13 *", "invalid segment value - must be between the min and max of the segment"},
      {"* * * * 7", "invalid segment value - must be between the min and max of the segment"},
      {"1-2-3 * * * *", "invalid segment range format - the range must have 1 or 2 parts"},
      {"-5 * * * *", "parsing \"\": invalid syntax"},
      {"* * 0-5 * *", "invalid segment range minimum - must be between 1 and 31"},
      {"70-80 * * * *", "invalid segment range minimum - must be between 0 and 59"},
      {"20-10 * * * *", "invalid segment range maximum - must be between 20 and 59"},
      {"* 3-24 * * *", "invalid segment range maximum - must be between 3 and 23"},
      {"a-5 * * * *", "parsing \"a\": invalid syntax"},
      {"5-b * * * *", "parsing \"b\": invalid syntax"},
      {"1,,2 * * * *", "parsing \"\": invalid syntax"},
      {"1, * * * *", "parsing \"\": invalid syntax"},
      {"1.5 * * * *", "parsing \"1.5\": invalid syntax"},
      {"99999999999 * * * *", "parsing \"99999999999\": value out of range"},
      {"JAN * * * *", "parsing \"JAN\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = Schedule::Parse(c.expr);
    // The result converts to false on error; the quotes around the expression make stray
    // whitespace visible in the failure output.
    ASSERT_FALSE(r) << c.expr;
    EXPECT_EQ(r.error().message(), c.want) << "'" << c.expr << "'";
  }
}

TEST(Schedule, SegmentValues) {
  using S = std::set<int>;
  struct Case {
    const char* expr;
    S minutes, hours, days, months, weekdays;
  };
  // Day and month sets start at 1, the others at 0, which matches the segment bounds the parser
  // enforces.
  S allMin, allHours, allDays, allMonths, allWeek;
  for (int i = 0; i < 60; ++i) allMin.insert(i);
  for (int i = 0; i < 24; ++i) allHours.insert(i);
  for (int i = 1; i <= 31; ++i) allDays.insert(i);
  for (int i = 1; i <= 12; ++i) allMonths.insert(i);
  for (int i = 0; i < 7; ++i) allWeek.insert(i);
  const Case cases[] = {
      {"* * * * *", allMin, allHours, allDays, allMonths, allWeek},
      {"*/15 * * * *", {0, 15, 30, 45}, allHours, allDays, allMonths, allWeek},
      {"5-20/5 * * * *", {5, 10, 15, 20}, allHours, allDays, allMonths, allWeek},
      {"5-21/5 * * * *", {5, 10, 15, 20}, allHours, allDays, allMonths, allWeek},
      {"*/59 */23 */31 */12 */6", {0, 59}, {0, 23}, {1}, {1}, {0, 6}},
      {"59 23 31 12 6", {59}, {23}, {31}, {12}, {6}},
      {"0-59/1 0-0 1-1 1-12/11 0-6/3", allMin, {0}, {1}, {1, 12}, {0, 3, 6}},
      {"1,2,5-7,2 3,3 */10 1,6-7 1-5", {1, 2, 5, 6, 7}, {3}, {1, 11, 21, 31}, {1, 6, 7}, {1, 2, 3, 4, 5}},
      {"+5 * * * *", {5}, allHours, allDays, allMonths, allWeek},
      {"*/2,1 * 31 2 *", [] { S s{1}; for (int i = 0; i < 60; i += 2) s.insert(i); return s; }(), allHours, {31}, {2}, allWeek},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr << ": " << s.error().message();
    EXPECT_EQ(s->Minutes(), c.minutes) << c.expr;
    EXPECT_EQ(s->Hours(), c.hours) << c.expr;
    EXPECT_EQ(s->Days(), c.days) << c.expr;
    EXPECT_EQ(s->Months(), c.months) << c.expr;
    EXPECT_EQ(s->DaysOfWeek(), c.weekdays) << c.expr;
    // Expression returns the text exactly as given, so "+5 * * * *" keeps its plus sign.
    EXPECT_EQ(s->Expression(), c.expr);
  }
}

TEST(Schedule, MacrosExpand) {
  const std::pair<const char*, const char*> macros[] = {
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
      {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
  };
  for (const auto& [macro, expr] : macros) {
    auto m = Schedule::Parse(macro);
    auto e = Schedule::Parse(expr);
    ASSERT_TRUE(m && e) << macro;
    // For a macro, Expression returns the expanded five-segment text rather than the macro name.
    EXPECT_EQ(m->Expression(), expr) << macro;
    EXPECT_EQ(m->Minutes(), e->Minutes()) << macro;
    EXPECT_EQ(m->Days(), e->Days()) << macro;
    EXPECT_EQ(m->DaysOfWeek(), e->DaysOfWeek()) << macro;
  }
}

TEST(Schedule, IsDue) {
  struct Case {
    const char* expr;
    Moment at;
    bool due;
  };
  // A day of month and a day of week must both match. Tuesday the 13th and Friday the 20th both
  // fail "0 0 13 * 5". "* * 31 2 *" parses but is never due: February 28 fails the day, and March
  // 31 fails the month.
  const Case cases[] = {
      // 2026-02-13 and 2026-03-13 are Fridays; 2026-01-13 a Tuesday.
      {"0 0 13 * 5", UTCMoment(2026, 2, 13, 0, 0), true},
      {"0 0 13 * 5", UTCMoment(2026, 3, 13, 0, 0), true},
      {"0 0 13 * 5", UTCMoment(2026, 1, 13, 0, 0), false},
      {"0 0 13 * 5", UTCMoment(2026, 2, 20, 0, 0), false},
      {"0 0 13 * 5", UTCMoment(2026, 2, 13, 0, 1), false},
      {"* * 31 2 *", UTCMoment(2026, 2, 28, 10, 0), false},
      {"* * 31 2 *", UTCMoment(2026, 3, 31, 10, 0), false},
      {"*/15 * * * *", UTCMoment(2026, 5, 5, 7, 45), true},
      {"*/15 * * * *", UTCMoment(2026, 5, 5, 7, 46), false},
      {"5-20/5 * * * *", UTCMoment(2026, 5, 5, 7, 20), true},
      {"5-20/5 * * * *", UTCMoment(2026, 5, 5, 7, 25), false},
      {"@hourly", UTCMoment(2026, 5, 5, 7, 0), true},
      {"@weekly", UTCMoment(2026, 5, 3, 0, 0), true},  // a Sunday
      {"@weekly", UTCMoment(2026, 5, 4, 0, 0), false},
      {"@yearly", UTCMoment(2027, 1, 1, 0, 0), true},
      {"0 12 * 6 *", UTCMoment(2026, 6, 30, 12, 0), true},
      {"0 12 * 6 *", UTCMoment(2026, 7, 1, 12, 0), false},
  };
  for (const auto& c : cases) {
    auto s = Schedule::Parse(c.expr);
    ASSERT_TRUE(s) << c.expr;
    // The Moment fields are printed on failure so that a wrong case can be read without
    // recomputing the date.
    EXPECT_EQ(s->IsDue(c.at), c.due) << c.expr << " at " << c.at.month << "/" << c.at.day << " " << c.at.hour << ":"
                                     << c.at.minute;
  }
}

TEST(Timezone, MomentsFollowTheZone) {
  // dayOfWeek counts from Sunday as 0, so this Wednesday is 3.
  const auto t = At(2025, 12, 31, 23, 30);  // a Wednesday in UTC
  const Moment utc = NewMoment(t, Timezone::UTC());
  EXPECT_EQ((std::tuple{utc.month, utc.day, utc.hour, utc.minute, utc.dayOfWeek}), (std::tuple{12, 31, 23, 30, 3}));

  auto plus = Timezone::Load("+01:00");
  ASSERT_TRUE(plus);
  const Moment east = NewMoment(t, *plus);
  // One hour east rolls 23:30 on 31 December to 00:30 on 1 January, changing month, day and
  // weekday (4, Thursday) together.
  EXPECT_EQ((std::tuple{east.month, east.day, east.hour, east.minute, east.dayOfWeek}), (std::tuple{1, 1, 0, 30, 4}));

  auto minus = Timezone::Load("UTC-0530");
  ASSERT_TRUE(minus);
  const Moment west = NewMoment(t, *minus);
  // Five and a half hours west: 23:30 − 5:30 = 18:00 on the same day.
  EXPECT_EQ((std::tuple{west.day, west.hour, west.minute}), (std::tuple{31, 18, 0}));

  // Rejected: an unknown zone name, an hour offset of 25, three colon-separated parts, an offset
  // without a sign, and 60 minutes.
  for (const char* bad : {"Mars/Olympus", "+25", "+1:2:3", "01:00", "+0160"}) EXPECT_FALSE(Timezone::Load(bad)) << bad;
  EXPECT_EQ(Timezone::Load("")->Name(), "UTC");
}
