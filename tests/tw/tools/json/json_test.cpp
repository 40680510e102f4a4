#include <gtest/gtest.h>

#include "tw/tools/json/json.h"

using namespace tw;

TEST(Json, NumbersComeOutAsJavaScriptWritesThem) {
  struct Case {
    double in;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{{2.5, "2.5"},
                                         {1, "1"},
                                         {-3, "-3"},
                                         {0.1, "0.1"},
                                         {1e-7, "1e-7"},
                                         {1e21, "1e+21"},
                                         {123456789012345678.0, "123456789012345680"},
                                         {0.000001, "0.000001"},
                                         {1.5e300, "1.5e+300"}}) {
    std::string s;
    json::AppendNumber(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(Json, SerializeKeepsOrderAndEscapes) {
  auto v = json::Parse(R"({"b":1,"a":[true,null,2.50,"x<y"],"c":{}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Serialize(*v), R"({"b":1,"a":[true,null,2.5,"x\u003cy"],"c":{}})");
  EXPECT_EQ(json::SerializeIndent(*v), "{\n  \"b\": 1,\n  \"a\": [\n    true,\n    null,\n    2.5,\n    \"x\\u003cy\"\n  ],\n  \"c\": {}\n}");
  EXPECT_FALSE(json::Parse("{"));
  EXPECT_TRUE(json::IsValid("[1]"));
  EXPECT_FALSE(json::IsValid("hello"));
}
