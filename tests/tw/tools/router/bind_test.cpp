/*
 * Tests the request-binding helpers. These are value inference from strings, snake_case conversion
 * of header-style names, query-string parsing, and BindBody, which turns JSON, urlencoded-form and
 * XML bodies into one JSON object. Each body is wrapped in a RereadableReadCloser before binding,
 * so afterwards the test can read the full body again and compare it to what was sent.
 */
#include <gtest/gtest.h>

#include "recorder.h"
#include "tw/tools/json/json.h"
#include "tw/tools/router/api_error.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/router/rereadable.h"

using namespace tw;
using namespace tw::router;

// Only canonical forms become numbers: no leading zero, no trailing zero in a fraction, no
// exponent and no '+'. Only lowercase true and false become booleans, and everything else,
// including "", stays a string.
TEST(Bind, InferValue) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"true", "true"},   {"false", "false"}, {"12", "12"},       {"-3.5", "-3.5"},     {"0.25", "0.25"},
      {"012", "\"012\""}, {"1.50", "\"1.50\""}, {"1e3", "\"1e3\""}, {"+1", "\"+1\""},     {"", "\"\""},
      {"abc", "\"abc\""}, {"-", "\"-\""},     {"1-2", "\"1-2\""}, {"TRUE", "\"TRUE\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(json::Serialize(InferValue(in)), want) << in;
}

// Runs of characters other than ASCII letters and digits become one underscore, with none kept at
// either end. An upper-case letter after a lower-case letter or digit starts a new word, so "X2Y"
// gives "x2_y" while "ABC" stays one word.
TEST(Bind, SnakecaseAndQuery) {
  const std::vector<std::pair<std::string, std::string>> snake = {
      {"User-Agent", "user_agent"}, {"X-Forwarded-For", "x_forwarded_for"}, {"content-type", "content_type"},
      {"fooBar", "foo_bar"},        {"ABC", "abc"},                         {"--a__b--", "a_b"},
      // only ASCII letters and digits are word characters
      {"Grüße-Wert", "gr_e_wert"},  {"X2Y", "x2_y"},
  };
  for (const auto& [in, want] : snake) EXPECT_EQ(Snakecase(in), want) << in;

  // The six '&'-separated pieces give five pairs because the empty one is skipped. Duplicates keep
  // their order, '+' becomes a space, %41 decodes while %zz is left as is, and "d" without '='
  // gets an empty value.
  auto q = ParseQuery("a=1&b=x+y&a=2&c=%41%zz&&d");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"b", "x y"}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"c", "A%zz"}));
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"d", ""}));
  EXPECT_EQ(FirstValue(q, "a"), "1");
}

namespace {

// Nested(depth) builds depth nested <a> elements. Nested(100) must be refused as too deep.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<a>";
  for (int i = 0; i < depth; ++i) s += "</a>";
  return s;
}

}  // namespace

TEST(Bind, Body) {
  struct C {
    std::string name, contentType, query, body, want;  // want "" means: fails
    int status = 0;  // the ApiError status of a failure, when it has one
  };
  // Form values go through value inference, and repeated keys become arrays. Query parameters bind
  // before the body, and the JSON in an @jsonPayload field overrides form fields. For XML the root
  // is dropped, namespace prefixes are stripped, repeated elements become lists, an empty element
  // gives "" and an external entity is not expanded.
  const std::vector<C> cases = {
      {"empty", "application/json", "", "", "{}"},
      {"json", "application/json; charset=utf-8", "", R"({"a":1,"b":[true]})", R"({"a":1,"b":[true]})"},
      {"json not an object", "application/json", "", "[1]", ""},
      {"bad json", "application/json", "", "{", ""},
      {"form", "application/x-www-form-urlencoded", "", "n=012&m=12&l=1&l=x", R"({"n":"012","m":12,"l":[1,"x"]})"},
      {"form with query first", "application/x-www-form-urlencoded", "q=1", "n=a", R"({"q":1,"n":"a"})"},
      {"json payload overrides", "application/x-www-form-urlencoded", "",
       "n=1&%40jsonPayload=%7B%22n%22%3A5%7D", R"({"n":5})"},
      {"unsupported", "text/plain", "", "x", "", 400},
      {"xml", "application/xml", "", R"(<?xml version="1.0"?><r a="x"><n>12</n><s>012</s><b>true</b></r>)",
       R"({"n":12,"s":"012","b":true})"},
      {"xml nesting, lists, namespaces", "text/xml; charset=utf-8", "",
       R"(<r xmlns:p="urn:x"><p:t>a</p:t><l>1</l><l>x</l><l>3</l><o><i>1</i><e/></o></r>)",
       R"({"t":"a","l":[1,"x",3],"o":{"i":1,"e":""}})"},
      {"xml malformed", "application/xml", "", "<r><a></r>", ""},
      {"xml two roots", "application/xml", "", "<r/><s/>", ""},
      {"xml entity expansion refused", "application/xml", "",
       R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e SYSTEM "file:///etc/passwd">]><r><a>&e;</a></r>)", R"({"a":""})"},
      {"xml too deep", "application/xml", "", Nested(100), ""},
      {"chunked json", "application/json", "", R"({"c":1})", R"({"c":1})"},
  };
  for (const auto& c : cases) {
    auto req = router::testing::MakeRequest("POST", "/x" + (c.query.empty() ? "" : "?" + c.query));
    req.header.Set("Content-Type", c.contentType);
    req.SetBody(c.body);
    // A content length of -1 marks the size as unknown, so binding must read the body to its end.
    if (c.name.starts_with("chunked")) req.contentLength = -1;
    // Wrapping the body makes it rereadable, which the final check below depends on.
    req.body = std::make_shared<RereadableReadCloser>(req.body);
    boost::json::object dst;
    auto r = BindBody(req, dst);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.name;
      if (c.status) {
        EXPECT_EQ(ToApiError(r.error()).status, c.status) << c.name;
        EXPECT_EQ(ToApiError(r.error()).message, "Unsupported Content-Type.") << c.name;
      }
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(json::Serialize(dst), c.want) << c.name;
    // Bound bodies can be read again whole.
    EXPECT_EQ(http::ReadAll(req.body.get()).value_or("?"), c.body) << c.name;
  }
}
