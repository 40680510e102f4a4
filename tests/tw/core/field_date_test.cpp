/*
 * Tests DateField: how PrepareValue normalises input into a DateTime, how ValidateValue applies
 * required and the min/max bounds, the settings check on those bounds, and a JSON round trip. D
 * parses fixed text for expectations and bounds, and it dereferences the parse result unchecked.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_date.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::FieldsCollection;
using tw::testing::TestApp;

namespace {

types::DateTime D(std::string_view s) { return *types::DateTime::Parse(s); }

std::shared_ptr<DateField> Date() {
  auto f = std::make_shared<DateField>();
  f->SetName("due");
  f->SetId("date1");
  return f;
}

TEST(DateField, PrepareValue) {
  auto f = Date();
  auto rec = Record::New(FieldsCollection("demo", {f}));
  // Every input yields a DateTime, and empty or unparsable text becomes the zero value, which
  // prints as "". A bare date becomes midnight UTC, and an offset is converted, so 10:05+02:00
  // becomes 08:05Z.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(), ""},
      {Value(""), ""},
      {Value("2024-01-31 08:05:09.123Z"), "2024-01-31 08:05:09.123Z"},
      {Value("2024-01-31"), "2024-01-31 00:00:00.000Z"},
      {Value("2024-01-31T10:05:09+02:00"), "2024-01-31 08:05:09.000Z"},
      {Value("not a date"), ""},
      {Value(D("2020-02-02 02:02:02.002Z")), "2020-02-02 02:02:02.002Z"},
  };
  for (const auto& [raw, want] : cases) {
    auto v = f->PrepareValue(*rec, raw);
    ASSERT_TRUE(v && v->Is<types::DateTime>()) << raw.ToString();
    EXPECT_EQ(v->As<types::DateTime>()->String(), want) << raw.ToString();
  }
}

TEST(DateField, ValidationSettingsAndJSON) {
  TestApp app;
  struct Case {
    const char* name;
    std::string min, max;
    bool required;
    std::string value;
    std::string code;
  };
  // A zero value skips the bounds entirely. Bounds are inclusive and compared to the millisecond,
  // so one millisecond outside either end fails.
  const std::vector<Case> cases = {
      {"zero", "", "", false, "", ""},
      {"zero required", "", "", true, "", "validation_required"},
      {"zero ignores bounds", "2024-01-01", "2024-12-31", false, "", ""},
      {"inside", "2024-01-01", "2024-12-31", true, "2024-06-01", ""},
      {"at min", "2024-01-01", "", false, "2024-01-01 00:00:00.000Z", ""},
      {"before min", "2024-01-01", "", false, "2023-12-31 23:59:59.999Z", "validation_min_greater_equal_than_required"},
      {"after max", "", "2024-12-31", false, "2024-12-31 00:00:00.001Z", "validation_max_less_equal_than_required"},
  };
  for (const auto& c : cases) {
    auto f = Date();
    f->min = D(c.min);
    f->max = D(c.max);
    f->required = c.required;
    auto rec = Record::New(FieldsCollection("demo", {f}));
    rec->Set("due", c.value);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *rec)), c.code) << c.name;
  }

  auto f = Date();
  EXPECT_EQ(f->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  auto col = FieldsCollection("demo", {f});
  f->min = D("2024-06-01");
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *col));
  f->max = D("2024-06-01");
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *col));
  // A max one day before min is rejected on the max key, while equal bounds were accepted just
  // above.
  f->max = D("2024-05-31");
  auto r = f->ValidateSettings(Context::Background(), *app, *col);
  EXPECT_EQ(ErrorKeys(r), std::set<std::string>{"max"});
  EXPECT_EQ(tw::testing::SettingsCode(r, "max"), "validation_min_greater_equal_than_required");

  // A cleared max exports as an empty string, while min exports in full millisecond form.
  f->max = types::DateTime();
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                                "min", "max", "required"}));
  EXPECT_EQ(o.at("min"), "2024-06-01 00:00:00.000Z");
  EXPECT_EQ(o.at("max"), "");
  auto back = NewField("date");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
  // FromJSON fails when min cannot be parsed as a date.
  EXPECT_FALSE(back->FromJSON(boost::json::object{{"min", "someday"}}));
}

}  // namespace
