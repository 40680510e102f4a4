/*
 * Converts between text and a count of milliseconds since 1970 in UTC. Parse tries the calendar
 * form first and falls back to Unix seconds; AppendTo splits the count with floor division into
 * days and time of day and turns the days into a date. Both directions use day-count arithmetic
 * over 400-year cycles of 146097 days, which also covers dates before 1970.
 */
#include "tw/tools/types/datetime.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "tw/tools/types/quote.h"

namespace tw::types {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March so the leap day falls last; January and February belong to the
  // previous year.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, January 1 gives 306. For 1970-01-01 the total
  // before the final subtraction is exactly 719468, so the result is 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Rounds toward negative infinity: FloorDiv(-1, 1000) is -1 where plain division gives 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A small cursor over the text being parsed.
struct Scan {
  std::string_view s;
  size_t i = 0;
  bool Done() const { return i >= s.size(); }
  bool Digits(int n, int& out) {
    // Exactly n digits; on failure the cursor does not move.
    if (i + n > s.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + k];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  }
  bool Char(char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }
};

bool ValidDate(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 0 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // February gets its 29th day only in leap years: 2024-02-29 passes, 2023-02-29 and 1900-02-29
  // fail.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// Parses "YYYY-MM-DD[( |T)HH:MM[:SS[.fff...]]][Z|±HH:MM|±HHMM| UTC]".
bool ParseCalendar(std::string_view text, int64_t& outMs) {
  Scan sc{text};
  int y, mo, d, h = 0, mi = 0, se = 0;
  if (!sc.Digits(4, y) || !sc.Char('-') || !sc.Digits(2, mo) || !sc.Char('-') || !sc.Digits(2, d)) return false;
  if (!ValidDate(y, mo, d)) return false;
  int64_t frac = 0;
  int64_t offsetMin = 0;
  if (!sc.Done()) {
    if (!sc.Char(' ') && !sc.Char('T') && !sc.Char('t')) return false;
    if (!sc.Digits(2, h) || !sc.Char(':') || !sc.Digits(2, mi)) return false;
    if (sc.Char(':') && !sc.Digits(2, se)) return false;
    // A second of 60 is accepted and carries into the next minute in the sum below.
    if (h > 23 || mi > 59 || se > 60) return false;
    if (sc.Char('.') || sc.Char(',')) {
      int digits = 0;
      int64_t ms = 0;
      while (!sc.Done() && std::isdigit(static_cast<unsigned char>(sc.s[sc.i]))) {
        // Only the first three digits count, truncated: ".5" gives 500 ms and ".1239" gives 123.
        if (digits < 3) ms = ms * 10 + (sc.s[sc.i] - '0');
        ++digits;
        ++sc.i;
      }
      if (digits == 0) return false;
      for (int k = digits; k < 3; ++k) ms *= 10;
      frac = ms;
    }
    sc.Char(' ');
    if (sc.Char('Z') || sc.Char('z')) {
    } else if (!sc.Done() && (sc.s[sc.i] == '+' || sc.s[sc.i] == '-')) {
      int sign = sc.s[sc.i] == '-' ? -1 : 1;
      ++sc.i;
      int oh, om = 0;
      if (!sc.Digits(2, oh)) return false;
      sc.Char(':');
      // Minutes are optional, so "+05", "+0530" and "+05:30" all parse.
      if (!sc.Done() && !sc.Digits(2, om)) return false;
      offsetMin = sign * (oh * 60 + om);
    } else if (sc.s.substr(sc.i) == "UTC") {
      sc.i += 3;
    }
  }
  // Anything left over, such as an unknown zone name, rejects the calendar form.
  if (!sc.Done()) return false;
  int64_t days = DaysFromCivil(y, unsigned(mo), unsigned(d));
  // The offset is subtracted: 12:00+02:00 becomes 10:00 UTC.
  int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - offsetMin * 60;
  outMs = secs * 1000 + frac;
  return true;
}

}  // namespace

DateTime DateTime::Now() { return FromTimePoint(Clock::now()); }

DateTime DateTime::FromUnixMilli(int64_t ms) {
  DateTime d;
  d.ms_ = ms;
  d.set_ = true;
  return d;
}

DateTime DateTime::FromTimePoint(Clock::time_point t) {
  return FromUnixMilli(std::chrono::duration_cast<Millis>(t.time_since_epoch()).count());
}

Result<DateTime> DateTime::Parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // Blank text is the zero value, not an error.
  if (text.empty()) return DateTime();
  int64_t ms = 0;
  if (ParseCalendar(text, ms)) return FromUnixMilli(ms);
  // Unix seconds, possibly with a fraction.
  double secs = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec == std::errc() && p == text.data() + text.size()) {
    // A bare year is not calendar text, so "2024" is read as 2024 seconds after 1970; parts below
    // a millisecond are truncated toward zero.
    return FromUnixMilli(static_cast<int64_t>(secs * 1000));
  }
  return Fail(fmt::format("invalid date time value {}", Quote(text)));
}

void DateTime::AppendTo(std::string& out) const {
  if (!set_) return;
  int64_t secs = FloorDiv(ms_, 1000);
  // With floor division ms_ = -1 gives secs -1, ms 999, days -1 and rem 86399, that is 1969-12-31
  // 23:59:59.999Z.
  int64_t ms = ms_ - secs * 1000;
  int64_t days = FloorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // The fixed buffer holds exactly four year digits; other years go through the general formatter.
  if (y < 0 || y > 9999) {
    out += fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600, (rem / 60) % 60, rem % 60,
                       ms);
    return;
  }
  char buf[25] = "0000-00-00 00:00:00.000Z";
  auto put = [&buf](int at, int64_t v, int width) {
    // Writes v's last width digits right to left, zero-padding the field.
    for (int i = at + width - 1; i >= at; --i, v /= 10) buf[i] = char('0' + v % 10);
  };
  put(0, y, 4);
  put(5, m, 2);
  put(8, d, 2);
  put(11, rem / 3600, 2);
  put(14, (rem / 60) % 60, 2);
  put(17, rem % 60, 2);
  put(20, ms, 3);
  out.append(buf, 24);
}

std::string DateTime::String() const {
  std::string out;
  AppendTo(out);
  return out;
}

}  // namespace tw::types
