#include <gtest/gtest.h>

#include "tw/tools/types/datetime.h"

using tw::types::DateTime;

TEST(DateTime, FormatsInTheStoredFormAndZeroAsEmpty) {
  EXPECT_EQ(DateTime().String(), "");
  EXPECT_EQ(DateTime::FromUnixMilli(0).String(), "1970-01-01 00:00:00.000Z");
  EXPECT_EQ(DateTime::FromUnixMilli(1706688309123).String(), "2024-01-31 08:05:09.123Z");
  EXPECT_EQ(DateTime::FromUnixMilli(-1).String(), "1969-12-31 23:59:59.999Z");
}

TEST(DateTime, ParsesTheStoredFormAndCommonFormats) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {"2024-01-31 08:05:09.123Z", "2024-01-31 08:05:09.123Z"},
           {"2024-01-31T08:05:09Z", "2024-01-31 08:05:09.000Z"},
           {"2024-01-31T10:05:09.5+02:00", "2024-01-31 08:05:09.500Z"},
           {"2024-01-31 08:05:09", "2024-01-31 08:05:09.000Z"},
           {"2024-01-31", "2024-01-31 00:00:00.000Z"},
           {"2024-02-29 00:00:00.123456789Z", "2024-02-29 00:00:00.123Z"},
           {"1706688309", "2024-01-31 08:05:09.000Z"},
           {"  ", ""},
       }) {
    auto r = DateTime::Parse(c.in);
    ASSERT_TRUE(r) << c.in;
    EXPECT_EQ(r->String(), c.out) << c.in;
  }
  for (const char* bad : {"2023-02-29", "2024-13-01", "yesterday", "2024-01-31 25:00:00"}) {
    EXPECT_FALSE(DateTime::Parse(bad)) << bad;
  }
}
