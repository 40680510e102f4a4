/*
 * Checks BoolField on a single field: its column type, how PrepareValue coerces stored text, JSON
 * input and plain values, how required treats false, the reserved-name check in settings, and a
 * JSON round trip.
 */
#include <gtest/gtest.h>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_bool.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::FieldsCollection;
using tw::testing::TestApp;

namespace {

TEST(BoolField, ValuesValidationAndSettings) {
  TestApp app;
  auto f = std::make_shared<BoolField>();
  f->SetName("done");
  f->SetId("bool1");
  EXPECT_EQ(f->ColumnType(*app), "BOOLEAN DEFAULT FALSE NOT NULL");

  auto rec = Record::New(FieldsCollection("demo", {f}));
  // Column text as read back from SQLite, JSON input and plain values.
  const std::vector<std::pair<Value, bool>> cases = {
      {Value(), false},  {Value("1"), true},  {Value("0"), false},  {Value("true"), true},
      {Value(true), true}, {Value(0), false}, {Value(2.0), true},   {Value("nope"), false},
  };
  for (const auto& [raw, want] : cases) {
    auto v = f->PrepareValue(*rec, raw);
    ASSERT_TRUE(v && v->Is<bool>()) << raw.ToString();
    EXPECT_EQ(*v->As<bool>(), want) << raw.ToString();
  }

  rec->Set("done", false);
  EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *rec)), "");
  // Once required is set, false itself fails, so a required bool demands true. The string "true"
  // is coerced by Set and passes.
  f->required = true;
  EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *rec)), "validation_required");
  rec->Set("done", "true");
  EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *rec)), "");

  auto col = FieldsCollection("demo", {f});
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *col));
  // "expand" is a reserved name, so the rename yields an error keyed on name alone.
  f->SetName("expand");
  EXPECT_EQ(tw::testing::ErrorKeys(f->ValidateSettings(Context::Background(), *app, *col)),
            std::set<std::string>{"name"});

  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o),
            (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help", "required"}));
  auto back = NewField("bool");
  ASSERT_TRUE(back && back->FromJSON(o));
  EXPECT_EQ(back->ToJSON(), o);
}

}  // namespace
