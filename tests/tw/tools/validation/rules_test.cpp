#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <re2/re2.h>

#include "tw/tools/validation/rules.h"

namespace tw::validation {
namespace {

// One check's outcome: the code and text it reported, or "" and "" for a pass.
struct Outcome {
  std::string name;
  Check got;
  std::string code;
  std::string text;
};

void ExpectOutcomes(const std::vector<Outcome>& cases) {
  for (const auto& c : cases) {
    if (c.code.empty()) {
      EXPECT_FALSE(c.got.has_value()) << c.name << " -> " << c.got->code;
      continue;
    }
    ASSERT_TRUE(c.got.has_value()) << c.name;
    EXPECT_EQ(c.got->code, c.code) << c.name;
    EXPECT_EQ(c.got->Text(), c.text) << c.name;
  }
}

types::DateTime Date(std::string_view s) { return *types::DateTime::Parse(s); }

TEST(Rules, PresenceChecks) {
  ExpectOutcomes({
      {"required empty", Required(true), "validation_required", "cannot be blank"},
      {"required present", Required(false), "", ""},
      {"nil or not empty: nil", NilOrNotEmpty(true, true), "", ""},
      {"nil or not empty: empty", NilOrNotEmpty(false, true), "validation_nil_or_not_empty_required",
       "cannot be blank"},
      {"nil or not empty: set", NilOrNotEmpty(false, false), "", ""},
      {"empty: empty", Empty(true), "", ""},
      {"empty: set", Empty(false), "validation_empty", "must be blank"},
      {"zero length: 0", ZeroLength(0), "", ""},
      {"zero length: 1", ZeroLength(1), "validation_length_empty_required", "the value must be empty"},
  });
  EXPECT_TRUE(IsEmptyString(""));
  EXPECT_FALSE(IsEmptyString(" "));
  EXPECT_TRUE(IsBlankString(" \t\n"));
  EXPECT_FALSE(IsBlankString(" x "));
}

TEST(Rules, LengthPicksTheMessageFromTheBounds) {
  ExpectOutcomes({
      {"empty passes", Length(0, 3, 5), "", ""},
      {"no bounds", Length(100, 0, 0), "", ""},
      {"within", Length(4, 3, 5), "", ""},
      {"at min", Length(3, 3, 5), "", ""},
      {"at max", Length(5, 3, 5), "", ""},
      {"range below", Length(2, 3, 5), "validation_length_out_of_range", "the length must be between 3 and 5"},
      {"range above", Length(6, 3, 5), "validation_length_out_of_range", "the length must be between 3 and 5"},
      {"exact", Length(4, 4, 4), "", ""},
      {"exact miss", Length(5, 4, 4), "validation_length_invalid", "the length must be exactly 4"},
      {"max only", Length(11, 0, 10), "validation_length_too_long", "the length must be no more than 10"},
      {"max only ok", Length(10, 0, 10), "", ""},
      {"min only", Length(1, 2, 0), "validation_length_too_short", "the length must be no less than 2"},
      {"min only ok", Length(1000, 2, 0), "", ""},
  });
  auto e = Length(11, 0, 10);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->params, (Params{{"min", int64_t{0}}, {"max", int64_t{10}}}));
}

TEST(Rules, Thresholds) {
  auto min = Date("2024-01-01 00:00:00.000Z");
  auto max = Date("2024-12-31 00:00:00.000Z");
  ExpectOutcomes({
      {"min below", MinNumber(4.5, 5), "validation_min_greater_equal_than_required", "must be no less than 5"},
      {"min equal", MinNumber(5, 5), "", ""},
      {"min fraction", MinNumber(-1, -0.5), "validation_min_greater_equal_than_required",
       "must be no less than -0.5"},
      {"max above", MaxNumber(10.01, 10), "validation_max_less_equal_than_required", "must be no greater than 10"},
      {"max equal", MaxNumber(10, 10), "", ""},
      {"min date before", MinDate(Date("2023-12-31 23:59:59.999Z"), min),
       "validation_min_greater_equal_than_required", "must be no less than 2024-01-01 00:00:00.000Z"},
      {"min date equal", MinDate(min, min), "", ""},
      {"min date zero", MinDate(types::DateTime{}, min), "", ""},
      {"max date after", MaxDate(Date("2025-01-01 00:00:00.000Z"), max), "validation_max_less_equal_than_required",
       "must be no greater than 2024-12-31 00:00:00.000Z"},
      {"max date equal", MaxDate(max, max), "", ""},
      {"max date zero", MaxDate(types::DateTime{}, max), "", ""},
  });
  // numbers stay numbers in the parameters, dates are text
  EXPECT_EQ(*MinNumber(1, 5)->Param("threshold"), ParamValue(5.0));
  EXPECT_EQ(*MaxDate(Date("2025-01-01"), max)->Param("threshold"), ParamValue(std::string("2024-12-31 00:00:00.000Z")));
}

TEST(Rules, ListsAndPatterns) {
  const std::vector<std::string> list = {"draft", "published"};
  RE2 slug("^[a-z0-9-]+$");
  RE2 digit("[0-9]");
  ExpectOutcomes({
      {"in vector", In("draft", list), "", ""},
      {"not in vector", In("Draft", list), "validation_in_invalid", "must be a valid value"},
      {"in empty value", In("", list), "", ""},
      {"in literal list", In("b", {"a", "b"}), "", ""},
      {"in literal list miss", In("c", {"a", "b"}), "validation_in_invalid", "must be a valid value"},
      {"in empty list", In("a", std::vector<std::string>{}), "validation_in_invalid", "must be a valid value"},
      {"not in: listed", NotIn("draft", list), "validation_not_in_invalid", "must not be in list"},
      {"not in: other", NotIn("archived", list), "", ""},
      {"not in literal", NotIn("a", {"a"}), "validation_not_in_invalid", "must not be in list"},
      {"not in empty value", NotIn("", {""}), "", ""},
      {"match", Match("my-post-1", slug), "", ""},
      {"match fails", Match("My Post", slug), "validation_match_invalid", "must be in a valid format"},
      {"match is a search", Match("abc1def", digit), "", ""},
      {"match empty", Match("", slug), "", ""},
  });
}

TEST(Rules, Email) {
  const std::string local64(64, 'a');
  const std::string label63(63, 'b');
  // 64 + 1 + 63*3 + 3 dots = 257 > 254
  const std::string tooLong = local64 + "@" + label63 + "." + label63 + "." + label63 + ".com";
  const std::vector<std::string> valid = {
      "",
      "user@example.com",
      "first.last+tag@sub.example.co.uk",
      "a@b",
      "o'hara_x!#$%&*=?^`{|}~-@example.com",
      "user@xn--bcher-kva.example",
      "\xc3\xa9l\xc3\xa8ve@\xc3\xa9" "cole.fr",
      local64 + "@example.com",
      "user@" + label63 + ".com",
  };
  const std::vector<std::string> invalid = {
      "plain",
      "@example.com",
      "user@",
      "user@@example.com",
      "a@b@example.com",
      ".user@example.com",
      "user.@example.com",
      "us..er@example.com",
      "us er@example.com",
      "user@exa mple.com",
      "user@-example.com",
      "user@example-.com",
      "user@example..com",
      "user@.example.com",
      "user@example.com.",
      "user@exa_mple.com",
      "\"quoted\"@example.com",
      "user(comment)@example.com",
      local64 + "a@example.com",
      "user@" + label63 + "b.com",
      tooLong,
  };
  for (const auto& v : valid) EXPECT_FALSE(IsEmail(v)) << v;
  for (const auto& v : invalid) {
    auto e = IsEmail(v);
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(e->code, "validation_is_email");
    EXPECT_EQ(e->Text(), "must be a valid email address");
  }
}

TEST(Rules, URL) {
  const std::vector<std::string> valid = {
      "",
      "http://example.com",
      "https://sub.example.com:8443/path?q=1&r=%20#frag",
      "ftp://user:pass@files.example.org/pub",
      "http://localhost:8090",
      "http://127.0.0.1/x",
      "http://[::1]:80/",
      "https://my_service.internal",
      "ws://example.com/socket",
  };
  const std::vector<std::string> invalid = {
      "example.com",
      "/relative/path",
      "//example.com/no-scheme",
      "http://",
      "http:///path",
      "file:///etc/passwd",
      "mailto:user@example.com",
      "http://exa mple.com",
      "http://-example.com",
      "http://example..com",
      "http://[v1.fe]/",
      "https://example.com/a b",
      "http ://example.com",
  };
  for (const auto& v : valid) EXPECT_FALSE(IsURL(v)) << v;
  for (const auto& v : invalid) {
    auto e = IsURL(v);
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(e->code, "validation_is_url");
    EXPECT_EQ(e->Text(), "must be a valid URL");
  }
}

TEST(Rules, Domain) {
  const std::string label63(63, 'a');
  std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'c');
  const std::vector<std::string> valid = {
      "",
      "example.com",
      "sub-domain.example.co.uk",
      "xn--bcher-kva.example",
      "123.example.com9",
      label63 + ".com",
      long253,
  };
  const std::vector<std::string> invalid = {
      "localhost",
      "example",
      "example.123",
      "1.2.3.4",
      "-example.com",
      "example-.com",
      "exa_mple.com",
      "exa mple.com",
      "example..com",
      ".example.com",
      "example.com.",
      "b\xc3\xbc" "cher.example",
      "http://example.com",
      label63 + "a.com",
      long253 + "c",
  };
  ASSERT_EQ(long253.size(), 253u);
  for (const auto& v : valid) EXPECT_FALSE(IsDomain(v)) << v;
  for (const auto& v : invalid) {
    auto e = IsDomain(v);
    ASSERT_TRUE(e) << v;
    EXPECT_EQ(e->code, "validation_is_domain");
    EXPECT_EQ(e->Text(), "must be a valid domain");
  }
}

TEST(Rules, ErrorsWithoutChecks) {
  EXPECT_EQ(ErrDateInvalid().code, "validation_date_invalid");
  EXPECT_EQ(ErrDateInvalid().Text(), "must be a valid date");
  EXPECT_EQ(ErrLengthOutOfRange(1, 2).Text(), "the length must be between 1 and 2");
  EXPECT_EQ(ErrMaxLessEqualThanRequired(std::string("x")).Text(), "must be no greater than x");
}

}  // namespace
}  // namespace tw::validation
