#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tw/tools/validation/field_error.h"
#include "tw/tools/validation/sentenize.h"

namespace tw::validation {
namespace {

TEST(ParamText, NumbersShortestAndTextAsIs) {
  struct Case {
    ParamValue v;
    std::string want;
  };
  const Case cases[] = {
      {int64_t{5}, "5"},
      {int64_t{-12}, "-12"},
      {5.0, "5"},
      {2.5, "2.5"},
      {-0.125, "-0.125"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {123456789.0, "123456789"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::string("2024-01-01 00:00:00.000Z"), "2024-01-01 00:00:00.000Z"},
      {std::string(""), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParamText(c.v), c.want) << c.want;
}

TEST(FieldError, TextFillsPlaceholders) {
  const Params params = {{"min", int64_t{3}}, {"max", 2.5}, {"name", std::string("{{.min}}")}};
  struct Case {
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"no placeholders", "no placeholders"},
      {"between {{.min}} and {{.max}}", "between 3 and 2.5"},
      {"{{.min}}{{.min}}", "33"},
      {"{{ .max }} with spaces", "2.5 with spaces"},
      // a parameter's value is not expanded again
      {"name {{.name}}", "name {{.min}}"},
      // unknown names and malformed placeholders stay as written
      {"{{.other}} {{min}} {{.min} {{.}}", "{{.other}} {{min}} {{.min} {{.}}"},
      {"{{{{.min}}", "{{3"},
      {"unterminated {{.min", "unterminated {{.min"},
  };
  for (const auto& c : cases) {
    FieldError fe{"code", c.message, params};
    EXPECT_EQ(fe.Text(), c.want) << c.message;
  }
}

TEST(FieldError, ParamsKeepOrderAndReplaceByName) {
  FieldError fe{"c", "{{.a}}-{{.b}}", {}};
  fe.SetParam("b", int64_t{1}).SetParam("a", std::string("x")).SetParam("b", 2.0);
  ASSERT_EQ(fe.params.size(), 2u);
  EXPECT_EQ(fe.params[0].first, "b");
  EXPECT_EQ(fe.params[1].first, "a");
  ASSERT_NE(fe.Param("b"), nullptr);
  EXPECT_EQ(*fe.Param("b"), ParamValue(2.0));
  EXPECT_EQ(fe.Param("missing"), nullptr);
  EXPECT_EQ(fe.Text(), "x-2");
}

TEST(FieldError, ConvertsToValidationError) {
  FieldError fe{"validation_length_too_long", "the length must be no more than {{.max}}", {{"max", int64_t{10}}}};
  Error err = ToError(fe);
  EXPECT_EQ(err.kind(), ErrorKind::Validation);
  EXPECT_EQ(err.message(), "the length must be no more than 10");
  ASSERT_NE(err.payload<FieldError>(), nullptr);
  EXPECT_EQ(*err.payload<FieldError>(), fe);
  // still reachable after wrapping
  EXPECT_EQ(*err.Wrap("saving").payload<FieldError>(), fe);
}

TEST(Sentenize, MakesASentence) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   \n\t", ""},
      {"cannot be blank", "Cannot be blank."},
      {"  padded text \n", "Padded text."},
      {"Already.", "Already."},
      {"why?", "Why?"},
      {"stop!", "Stop!"},
      {"x", "X."},
      {"1 item", "1 item."},
      {"ends with dots...", "Ends with dots..."},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9."},
  };
  for (const auto& c : cases) EXPECT_EQ(Sentenize(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tw::validation
