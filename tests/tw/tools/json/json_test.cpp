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

TEST(Json, AppendCompactValidatesAndStripsSpace) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  for (const auto& c : std::vector<Case>{
           {R"( { "a" : [ 1 , 2.50 , -0.5e+3 ] , "b" : { } , "c" : [ ] } )", R"({"a":[1,2.50,-0.5e+3],"b":{},"c":[]})"},
           {R"("x < y & \"z\" \u00e9 \n")", R"("x \u003c y \u0026 \"z\" \u00e9 \n")"},
           {"true", "true"},
           {" null ", "null"},
           {"0", "0"},
           {"\"a b\"", "\"a b\""},
           {"", nullptr},
           {"{", nullptr},
           {"[1,]", nullptr},
           {"{\"a\" 1}", nullptr},
           {"01", nullptr},
           {"1.", nullptr},
           {"-", nullptr},
           {"tru", nullptr},
           {"\"\\x\"", nullptr},
           {"\"\\u12g4\"", nullptr},
           {"\"a\tb\"", nullptr},
           {"[1] 2", nullptr},
           {"{\"a\":1}}", nullptr},
       }) {
    std::string out = "prefix";
    bool ok = json::AppendCompact(out, c.in);
    if (c.out) {
      EXPECT_TRUE(ok) << c.in;
      EXPECT_EQ(out, std::string("prefix") + c.out) << c.in;
      // What it keeps is valid JSON of the same value.
      EXPECT_EQ(json::Parse(out.substr(6)).value(), json::Parse(c.in).value()) << c.in;
    } else {
      EXPECT_FALSE(ok) << c.in;
      EXPECT_EQ(out, "prefix") << c.in;
    }
  }
  std::string deep(2000, '['), out;
  EXPECT_FALSE(json::AppendCompact(out, deep + std::string(2000, ']')));
}
