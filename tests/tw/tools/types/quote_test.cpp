#include <gtest/gtest.h>

#include <string>

#include "tw/tools/types/quote.h"

using tw::types::Quote;

TEST(Quote, EscapesLikeTheQVerb) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello world", R"("hello world")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"'single'", R"("'single'")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      // printable UTF-8 stays as it is
      {"\u00B5s caf\u00E9 \u263A \U0001F600", "\"\u00B5s caf\u00E9 \u263A \U0001F600\""},
      {"\uFFFD", "\"\uFFFD\""},
      // non-printable code points
      {"\u0085", R"("\u0085")"},
      {"a\u00A0b", R"("a\u00a0b")"},
      {"\u00AD\u200B\u2028\u3000\uFEFF", R"("\u00ad\u200b\u2028\u3000\ufeff")"},
      {"\uE000", R"("\ue000")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
      // bytes that are not UTF-8: stray, truncated, overlong, surrogate
      {"\xff", R"("\xff")"},
      {"a\xC2", R"("a\xc2")"},
      {"\xC2z", R"("\xc2z")"},
      {"\xC0\x80", R"("\xc0\x80")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}
