#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "tw/tools/types/duration.h"

using namespace std::chrono;
using namespace std::chrono_literals;
using tw::types::FormatDuration;
using tw::types::ParseDuration;

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
}  // namespace

TEST(ParseDuration, AcceptsNumbersWithUnits) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  const Case cases[] = {
      // zero and signs
      {"0", 0ns}, {"-0", 0ns}, {"+0", 0ns}, {"0s", 0ns}, {"-0.0h", 0ns},
      {"5s", 5s}, {"+5s", 5s}, {"-5s", -5s}, {"1478s", 1478s},
      // fractions
      {"5.0s", 5s}, {"5.6s", 5600ms}, {"5.s", 5s}, {".5s", 500ms}, {"1.004s", 1004ms},
      {"1.0040s", 1004ms}, {"100.00100s", 100001ms}, {"1.5h", 90min}, {"-1.5h", -90min},
      // every unit
      {"10ns", 10ns}, {"11us", 11us}, {"12\u00B5s", 12us}, {"12\u03BCs", 12us},
      {"13ms", 13ms}, {"14s", 14s}, {"15m", 15min}, {"16h", 16h},
      // combinations, in any order
      {"1h30m", 90min}, {"3h30m", 210min}, {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)}, {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms}, {"1m1m", 2min},
      // precision of large values and long fractions
      {"52763797000ns", 52763797000ns}, {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // the limits
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsWithMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"++5s", R"(time: invalid duration "++5s")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 h", R"(time: unknown unit " h" in duration "1 h")"},
      {"2Ms", R"(time: unknown unit "Ms" in duration "2Ms")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      {"1s\\", R"(time: unknown unit "s\\" in duration "1s\\")"},
      // control and non-ASCII bytes are shown byte by byte
      {"1\xC2\xB5x", R"(time: unknown unit "\xc2\xb5x" in duration "1\xc2\xb5x")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\uFFFD hi", R"(time: invalid duration "\xef\xbf\xbd hi")"},
      {"\n", R"(time: invalid duration "\x0a")"},
      // overflow
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got) << c.in << " parsed as " << got->count();
    EXPECT_EQ(got.error().message(), c.want) << c.in;
  }
}

TEST(FormatDuration, CanonicalForms) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\u00B5s"},
      {10us, "10\u00B5s"},
      {2200us, "2.2ms"},
      {500ms, "500ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {90s, "1m30s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {90min, "1h30m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

// Parsing the text form gives back the same duration, at every magnitude.
TEST(FormatDuration, RoundTripsThroughParse) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 5000; ++i) {
    int64_t v = static_cast<int64_t>(rng()) >> (rng() % 64);
    auto text = FormatDuration(nanoseconds(v));
    auto back = ParseDuration(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    ASSERT_EQ(back->count(), v) << text;
  }
}
