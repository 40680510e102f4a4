// Five-field cron expressions ("minute hour day-of-month month
// day-of-week") and the macros @yearly, @annually, @monthly, @weekly,
// @daily, @midnight and @hourly. A schedule keeps each field as a bit set,
// so matching one instant is five bit tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::cron {

class Timezone;

// One instant in the scheduler's time zone, at minute granularity.
struct Moment {
  int minute = 0;     // 0-59
  int hour = 0;       // 0-23
  int day = 1;        // day of month, 1-31
  int month = 1;      // 1-12
  int dayOfWeek = 0;  // 0-6, Sunday is 0
};

Moment NewMoment(std::chrono::system_clock::time_point t, const Timezone& tz);

class Schedule {
 public:
  // Parses an expression or a macro; the errors name the offending rule.
  static Result<Schedule> Parse(std::string_view expression);

  // All five fields match (day of month and day of week both, not either).
  bool IsDue(const Moment& m) const {
    return (minutes_ >> m.minute & 1) && (hours_ >> m.hour & 1) && (days_ >> m.day & 1) &&
           (months_ >> m.month & 1) && (daysOfWeek_ >> m.dayOfWeek & 1);
  }

  // The text the schedule was made from; a macro's five-field expansion.
  const std::string& Expression() const { return expression_; }

  std::set<int> Minutes() const { return Values(minutes_); }
  std::set<int> Hours() const { return Values(hours_); }
  std::set<int> Days() const { return Values(days_); }
  std::set<int> Months() const { return Values(months_); }
  std::set<int> DaysOfWeek() const { return Values(daysOfWeek_); }

 private:
  static std::set<int> Values(uint64_t bits);

  uint64_t minutes_ = 0;
  uint64_t hours_ = 0;
  uint64_t days_ = 0;
  uint64_t months_ = 0;
  uint64_t daysOfWeek_ = 0;
  std::string expression_;
};

inline Result<Schedule> NewSchedule(std::string_view expression) { return Schedule::Parse(expression); }

}  // namespace tw::cron
