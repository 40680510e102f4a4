/*
 * Turns cron text into a Schedule. A macro name is first swapped for its five-field expansion, the
 * text is split on single spaces, and ParseSegment turns each field into a 64-bit mask in which
 * bit v set means value v matches. Values lists the set bits back as integers. NewMoment reads the
 * calendar fields of an instant in a Timezone so that IsDue can test them against the masks.
 */
#include "tw/tools/cron/schedule.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/cron/timezone.h"

namespace tw::cron {

namespace {

struct Macro {
  std::string_view name, expression;
};

// Only exact, case-sensitive matches are replaced, and the expansion is what Expression() later
// returns.
constexpr Macro kMacros[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"}, {"@weekly", "0 0 * * 0"},
    {"@daily", "0 0 * * *"},  {"@midnight", "0 0 * * *"}, {"@hourly", "0 * * * *"},
};

// Empty pieces are kept, so "1,,2" gives three parts. The empty one then fails ParseInt, which
// makes doubled separators errors rather than skipped.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// A decimal integer with an optional sign, nothing else.
Result<int> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // A leading '+' is dropped because from_chars accepts '-' but not '+'.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Leftover characters, as in "5x", also count as syntax errors.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) return Fail(fmt::format("parsing \"{}\": value out of range", s));
  return v;
}

Result<uint64_t> ParseSegment(std::string_view segment, int min, int max) {
  uint64_t bits = 0;
  for (auto part : Split(segment, ',')) {
    auto steps = Split(part, '/');
    if (steps.size() > 2) return Fail("invalid segment step format - must be in the format */n or 1-30/n");

    int step = 1;
    if (steps.size() == 2) {
      auto s = ParseInt(steps[1]);
      if (!s) return Fail(s.error());
      if (*s < 1 || *s > max) {
        return Fail(fmt::format("invalid segment step boundary - the step must be between 1 and the {}", max));
      }
      step = *s;
    }

    int from = 0, to = 0;
    std::string_view base = steps[0];
    if (base == "*") {
      from = min;
      to = max;
    } else if (base.find('-') != std::string_view::npos) {
      auto range = Split(base, '-');
      if (range.size() != 2) return Fail("invalid segment range format - the range must have 1 or 2 parts");
      auto a = ParseInt(range[0]);
      if (!a) return Fail(a.error());
      if (*a < min || *a > max) {
        return Fail(fmt::format("invalid segment range minimum - must be between {} and {}", min, max));
      }
      auto b = ParseInt(range[1]);
      if (!b) return Fail(b.error());
      if (*b < *a || *b > max) {
        return Fail(fmt::format("invalid segment range maximum - must be between {} and {}", *a, max));
      }
      from = *a;
      to = *b;
    } else {
      if (step != 1) {
        return Fail("invalid segment step - step > 1 could be used only with the wildcard or range format");
      }
      auto v = ParseInt(base);
      if (!v) return Fail(v.error());
      if (*v < min || *v > max) return Fail("invalid segment value - must be between the min and max of the segment");
      from = to = *v;
    }
    // With "10-20/4" this sets bits 10, 14 and 18, and the loop stops once v passes to.
    for (int v = from; v <= to; v += step) bits |= uint64_t{1} << v;
  }
  return bits;
}

}  // namespace

Result<Schedule> Schedule::Parse(std::string_view expression) {
  for (const auto& m : kMacros) {
    if (expression == m.name) {
      expression = m.expression;
      break;
    }
  }
  auto segments = Split(expression, ' ');
  if (segments.size() != 5) {
    return Fail("invalid cron expression - must be a valid macro or to have exactly 5 space separated segments");
  }

  struct Bounds {
    uint64_t Schedule::*field;
    int min, max;
  };
  static constexpr Bounds kBounds[] = {
      {&Schedule::minutes_, 0, 59}, {&Schedule::hours_, 0, 23},     {&Schedule::days_, 1, 31},
      {&Schedule::months_, 1, 12},  {&Schedule::daysOfWeek_, 0, 6},
  };
  Schedule s;
  for (size_t i = 0; i < 5; ++i) {
    auto bits = ParseSegment(segments[i], kBounds[i].min, kBounds[i].max);
    if (!bits) return Fail(bits.error());
    // Segments are matched to fields by position, so segment i fills the member named in
    // kBounds[i].
    s.*kBounds[i].field = *bits;
  }
  s.expression_ = std::string(expression);
  return s;
}

std::set<int> Schedule::Values(uint64_t bits) {
  std::set<int> out;
  for (int i = 0; i < 64; ++i) {
    if (bits >> i & 1) out.insert(i);
  }
  return out;
}

Moment NewMoment(std::chrono::system_clock::time_point t, const Timezone& tz) {
  const std::tm tm = tz.Broken(t);
  return Moment{tm.tm_min, tm.tm_hour, tm.tm_mday, tm.tm_mon + 1, tm.tm_wday};
}

}  // namespace tw::cron
