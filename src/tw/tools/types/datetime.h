// DateTime: an instant in UTC with millisecond precision, written as
// "2006-01-02 15:04:05.000Z"; the zero value is written as the empty text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::types {

class DateTime {
 public:
  using Clock = std::chrono::system_clock;
  using Millis = std::chrono::milliseconds;

  DateTime() = default;
  static DateTime Now();
  static DateTime FromUnixMilli(int64_t ms);
  static DateTime FromTimePoint(Clock::time_point t);
  // The stored form first, then common formats (RFC 3339, "2006-01-02
  // 15:04:05", "2006-01-02", with or without fractions and zones) and Unix
  // seconds. The empty text is the zero value.
  static Result<DateTime> Parse(std::string_view text);

  bool IsZero() const { return !set_; }
  int64_t UnixMilli() const { return ms_; }
  Clock::time_point Time() const { return Clock::time_point(Millis(ms_)); }
  // "2006-01-02 15:04:05.000Z", or "" for the zero value.
  std::string String() const;
  // Appends String() without a temporary.
  void AppendTo(std::string& out) const;

  DateTime Add(std::chrono::milliseconds d) const { return FromUnixMilli(ms_ + d.count()); }
  bool operator==(const DateTime&) const = default;
  auto operator<=>(const DateTime& o) const { return std::pair(set_, ms_) <=> std::pair(o.set_, o.ms_); }

 private:
  int64_t ms_ = 0;
  bool set_ = false;
};

}  // namespace tw::types
