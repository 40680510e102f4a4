// Durations in the "1h30m" notation used by the command line and settings:
// parsing decimal numbers with unit suffixes, and the canonical text form
// ("1h30m0s", "1.5s", "500ms").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::types {

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit suffix: "300ms", "-1.5h", "2h45m". Units are "ns",
// "us" (or "µs"/"μs"), "ms", "s", "m" and "h". "0" alone needs no unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The shortest exact form: hours, minutes and seconds with a fraction for
// one second or more ("1h2m0.5s"), a single smaller unit below one second
// ("1.2ms", "10µs", "3ns"), and "0s" for zero.
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tw::types
