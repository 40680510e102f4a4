/*
 * Tests for the number field. They cover its column type, conversion of raw input to a double, and
 * per-value validation against bounds and the integer-only and required rules. They also cover
 * settings checks, the +/- modifier setters and the JSON settings round trip. A fixture shares one
 * TestApp across the whole suite, while each case builds its own field through the helper and gets
 * a fresh record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_number.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::SettingsCode;
using tw::testing::TestApp;

namespace {

// Suite-level setup creates the app once before the first test and deletes it after the last.
// app() dereferences the pointer and then the TestApp to reach the App.
class NumberFieldTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = new TestApp(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  App& app() { return **app_; }
  static TestApp* app_;
};
TestApp* NumberFieldTest::app_ = nullptr;

std::shared_ptr<NumberField> Number() {
  auto f = std::make_shared<NumberField>();
  f->SetName("total");
  f->SetId("number1");
  return f;
}

TEST_F(NumberFieldTest, ColumnType) { EXPECT_EQ(Number()->ColumnType(app()), "NUMERIC DEFAULT 0 NOT NULL"); }

TEST_F(NumberFieldTest, PrepareValueMakesAFloat) {
  auto f = Number();
  auto rec = Record::New(FieldsCollection("demo", {f}));
  // Text is parsed as a number, with surrounding spaces ignored and exponents allowed, so 1e3
  // gives 1000. Unparsable text and absent input give 0, and true gives 1.
  const std::vector<std::pair<Value, double>> cases = {
      {Value(), 0},       {Value(7), 7},      {Value(2.5), 2.5},     {Value("12.25"), 12.25},
      {Value(" 3 "), 3},  {Value("abc"), 0},  {Value(true), 1},      {Value("1e3"), 1000},
  };
  for (const auto& [raw, want] : cases) {
    auto v = f->PrepareValue(*rec, raw);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->Is<double>()) << raw.ToString();
    EXPECT_EQ(*v->As<double>(), want) << raw.ToString();
  }
}

TEST_F(NumberFieldTest, ValidateValue) {
  struct Case {
    const char* name;
    std::optional<double> min, max;
    bool onlyInt, required;
    double value;
    std::string code;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The values are set raw, and NaN and infinity both fail as not a number, infinity even on a
  // required field. Required rejects only 0, so -1 passes, and both bounds are inclusive.
  const std::vector<Case> cases = {
      {"int 0", {}, {}, true, false, 0, ""},
      {"int 3", {}, {}, true, false, 3, ""},
      {"int 3.5", {}, {}, true, false, 3.5, "validation_only_int_constraint"},
      {"0 ignores min", 5, {}, true, false, 0, ""},
      {"below min", 5, {}, true, false, 3, "validation_min_number_constraint"},
      {"at min", 5, {}, false, false, 5, ""},
      {"negative below min", -1, {}, false, false, -1.5, "validation_min_number_constraint"},
      {"above max", {}, 10, false, false, 10.5, "validation_max_number_constraint"},
      {"at max", {}, 10, false, false, 10, ""},
      {"required 0", {}, {}, false, true, 0, "validation_required"},
      {"required -1", {}, {}, false, true, -1, ""},
      {"NaN", {}, {}, false, false, std::nan(""), "validation_not_a_number"},
      {"infinity", {}, {}, false, true, inf, "validation_not_a_number"},
  };
  for (const auto& c : cases) {
    auto f = Number();
    f->min = c.min;
    f->max = c.max;
    f->onlyInt = c.onlyInt;
    f->required = c.required;
    auto rec = Record::New(FieldsCollection("demo", {f}));
    rec->SetRaw("total", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), app(), *rec)), c.code) << c.name;
  }

  // Set("total", 1) stores 1, below the 2.5 minimum; the field error's text shows the bound as
  // written, 2.5.
  auto f = Number();
  f->min = 2.5;
  auto rec = Record::New(FieldsCollection("demo", {f}));
  rec->Set("total", 1);
  auto r = f->ValidateValue(Context::Background(), app(), *rec);
  auto* fe = tw::testing::FieldErrorOf(r);
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Text(), "Must be greater or equal than 2.5");
}

TEST_F(NumberFieldTest, ValidateSettings) {
  struct Case {
    const char* name;
    std::optional<double> min, max;
    bool onlyInt;
    std::map<std::string, std::string> codes;
  };
  // Integer-only flags each bound that has a fraction, under that bound's own key. A max below min
  // is flagged on max only, equal bounds pass, and a lone negative max passes.
  const std::vector<Case> cases = {
      {"no bounds", {}, {}, false, {}},
      {"decimal bounds", 1.5, 2.5, false, {}},
      {"decimal bounds, ints only", 1.5, 2.5, true,
       {{"min", "validation_only_int_constraint"}, {"max", "validation_only_int_constraint"}}},
      {"whole bounds, ints only", 1, 2, true, {}},
      {"max below min", 5, 4, false, {{"max", "validation_min_number_constraint"}}},
      {"equal bounds", 5, 5, false, {}},
      {"only max", {}, -4, false, {}},
  };
  for (const auto& c : cases) {
    auto f = Number();
    f->min = c.min;
    f->max = c.max;
    f->onlyInt = c.onlyInt;
    auto col = FieldsCollection("demo", {f});
    // Only the keys listed in codes may fail: each one's code is checked, and the full set of
    // failing keys must match exactly.
    auto r = f->ValidateSettings(Context::Background(), app(), *col);
    std::set<std::string> wantKeys;
    for (const auto& [k, code] : c.codes) {
      wantKeys.insert(k);
      EXPECT_EQ(SettingsCode(r, k), code) << c.name << " " << k;
    }
    EXPECT_EQ(ErrorKeys(r), wantKeys) << c.name;
  }
}

TEST_F(NumberFieldTest, ModifierSetters) {
  auto f = Number();
  auto rec = Record::New(FieldsCollection("demo", {f}));
  // The text "10" is converted to 10. Then "total+" adds 5 to give 15, "total-" takes 2.5 to leave
  // 12.5, and the stored value stays a double throughout.
  rec->Set("total", "10");
  rec->Set("total+", 5);
  EXPECT_EQ(rec->GetFloat("total"), 15);
  rec->Set("total-", "2.5");
  EXPECT_EQ(rec->GetFloat("total"), 12.5);
  rec->Set("total-", "abc");  // non-numeric counts as 0
  EXPECT_EQ(rec->GetFloat("total"), 12.5);
  ASSERT_TRUE(rec->GetRaw("total").Is<double>());
  // Only a trailing + or - is a modifier; other suffixes and a leading + find no setter.
  EXPECT_FALSE(f->FindSetter("total*"));
  EXPECT_FALSE(f->FindSetter("+total"));
}

TEST_F(NumberFieldTest, JSONRoundTrip) {
  auto f = Number();
  f->max = 99.5;
  f->onlyInt = true;
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                                "min", "max", "onlyInt", "required"}));
  // An unset bound is written as JSON null rather than left out.
  EXPECT_TRUE(o.at("min").is_null());

  // NewField builds a field from its type name, so the result is cast to NumberField below.
  auto back = NewField("number");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
  auto* n = dynamic_cast<NumberField*>(back.get());
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->min.has_value());
  EXPECT_EQ(n->max, 99.5);

  // null clears a bound; an integer reads as a number.
  ASSERT_TRUE(n->FromJSON(boost::json::object{{"min", 3}, {"max", nullptr}}));
  EXPECT_EQ(n->min, 3.0);
  EXPECT_FALSE(n->max.has_value());
  // A bound given as text is rejected, so FromJSON fails.
  EXPECT_FALSE(n->FromJSON(boost::json::object{{"min", "3"}}));
}

}  // namespace
