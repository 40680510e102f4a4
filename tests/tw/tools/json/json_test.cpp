/*
 * Checks the JSON helpers against exact text. Numbers are formatted as JavaScript would write
 * them, and Parse followed by Serialize keeps key order and escapes characters that matter in
 * HTML. AppendCompact checks raw text and strips the space outside strings, keeping number text as
 * written. AppendString and AppendKey must escape at every offset of their eight-byte scan.
 */
#include <gtest/gtest.h>

#include "tw/tools/json/json.h"

using namespace tw;

TEST(Json, NumbersComeOutAsJavaScriptWritesThem) {
  struct Case {
    double in;
    const char* out;
  };
  // As in JavaScript, the shortest digits that read back to the same double: plain notation below
  // 1e21 and down to 1e-6, exponents outside that. 123456789012345678 has no exact double, so the
  // nearest one prints as ...680.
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
  // Two spaces of indent per level; an empty object stays "{}" on its line.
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
    // The six-character "prefix" shows that output is appended only on success; a refused input
    // leaves the buffer as it was.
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
  // Nesting 2000 arrays deep is refused, so the depth limit lies below 2000.
  std::string deep(2000, '['), out;
  EXPECT_FALSE(json::AppendCompact(out, deep + std::string(2000, ']')));
}

// Strings are scanned eight bytes at a time: escapes must be found at every
// position of a block, in the tail and in keys, and appending must keep what
// the buffer already held.
TEST(Json, AppendStringAndKeyEscapeAtAnyPosition) {
  // At 21 characters the inputs run from shorter than one eight-byte block to two full blocks and
  // a five-byte tail, and each special character is tried at every position.
  const std::string plain = "abcdefghijklmnopqrstu";
  for (char special : {'"', '\\', '<', '>', '&', '\n', '\x01', '\x1f'}) {
    for (size_t len = 1; len <= plain.size(); ++len) {
      for (size_t at = 0; at < len; ++at) {
        std::string in = plain.substr(0, len);
        in[at] = special;
        std::string out = "[prefix]";
        json::AppendString(out, in);
        // The object is built as {in:0,"k":1}: with `true` no comma is written before the key,
        // with `false` one is, as the last check shows.
        std::string key = "{";
        json::AppendKey(key, in, true);
        key += '0';
        json::AppendKey(key, "k", false);
        key += "1}";
        auto parsed = json::Parse(out.substr(8));
        ASSERT_TRUE(parsed && parsed->is_string()) << out;
        EXPECT_EQ(std::string(parsed->as_string()), in);
        EXPECT_EQ(out.substr(0, 8), "[prefix]");
        // No raw '<', '>', '&', newline or control byte may remain after the prefix; each must
        // have been escaped.
        EXPECT_EQ(out.find_first_of("<>&\n\x01\x1f", 8), std::string::npos) << out;
        auto obj = json::Parse(key);
        ASSERT_TRUE(obj && obj->is_object()) << key;
        EXPECT_TRUE(obj->as_object().contains(in));
      }
    }
  }
  std::string out;
  json::AppendKey(out, "title", false);
  EXPECT_EQ(out, ",\"title\":");
}
