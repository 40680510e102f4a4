/*
 * Resolves zone names to a Timezone and converts instants to calendar fields. Load accepts UTC,
 * Local, or a signed hour or hour-minute offset with an optional "UTC" prefix. For Local, Broken
 * uses the C library's local-time conversion; for fixed zones it shifts the seconds by the offset
 * and reads them as UTC.
 */
#include "tw/tools/cron/timezone.h"

#include <charconv>

#include <fmt/format.h>

namespace tw::cron {

Result<Timezone> Timezone::Load(std::string_view name) {
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();

  auto bad = [&] { return Fail(fmt::format("unknown time zone {}", name)); };
  std::string_view s = name;
  if (s.starts_with("UTC")) s.remove_prefix(3);
  if (s.empty() || (s[0] != '+' && s[0] != '-')) return bad();
  const int sign = s[0] == '-' ? -1 : 1;
  s.remove_prefix(1);
  // Colons are dropped, so "+05:30" and "+0530" both become "0530". Three digits, as in "+530",
  // match neither length and are rejected.
  std::string digits;
  for (char c : s) {
    if (c != ':') digits += c;
  }
  int hours = 0, minutes = 0;
  auto num = [&](std::string_view d, int& out) {
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), out);
    return ec == std::errc() && end == d.data() + d.size() && !d.empty();
  };
  bool ok = false;
  if (digits.size() <= 2) {
    ok = num(digits, hours);
  } else if (digits.size() == 4) {
    ok = num(std::string_view(digits).substr(0, 2), hours) && num(std::string_view(digits).substr(2), minutes);
  }
  if (!ok || hours > 14 || minutes > 59) return bad();
  return Fixed(std::string(name), std::chrono::seconds(sign * (hours * 3600 + minutes * 60)));
}

std::tm Timezone::Broken(std::chrono::system_clock::time_point t) const {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  if (kind_ == Kind::Local) {
    localtime_r(&secs, &tm);
  } else {
    const std::time_t shifted = secs + offset_;
    gmtime_r(&shifted, &tm);
  }
  return tm;
}

}  // namespace tw::cron
