/*
 * Unit tests for the geo point field. They drive its value conversion, per-value validation,
 * column definition, stored text, settings checks and JSON settings round trip through tables of
 * cases. Each case builds a one-field collection with the helper below and a fresh record, so
 * cases share no state. Only the validation, column and settings checks need a TestApp; the
 * conversion checks need just a record.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_geo_point.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::TestApp;

namespace {

// Builds a field named "where", the key every record Set and Get below uses; required stays off
// unless asked for.
std::shared_ptr<GeoPointField> NewGeo(bool required = false) {
  auto f = std::make_shared<GeoPointField>();
  f->SetName("where");
  f->required = required;
  return f;
}

}  // namespace

TEST(GeoPointField, PrepareValue) {
  auto f = NewGeo();
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  struct Case {
    Value in;
    std::optional<GeoPoint> want;  // nullopt: an error
  };
  // Absent input and empty text both become the zero point. A JSON object may omit a coordinate,
  // which then reads as 0, or carry extra keys. Non-object JSON, text-typed coordinates, plain
  // numbers and string lists are rejected.
  std::vector<Case> cases = {
      {Value(), GeoPoint{0, 0}},
      {Value(GeoPoint{1.5, -2}), GeoPoint{1.5, -2}},
      {Value(R"({"lon":1.5,"lat":-2})"), GeoPoint{1.5, -2}},
      {Value(R"({"lat":3})"), GeoPoint{0, 3}},
      {Value(""), GeoPoint{0, 0}},
      {Value(JSONRaw{R"({"lon":10,"lat":20,"alt":5})"}), GeoPoint{10, 20}},
      {Value::FromJSON(*json::Parse(R"({"lon":-7,"lat":8.25})")), GeoPoint{-7, 8.25}},
      {Value("not json"), std::nullopt},
      {Value("[1,2]"), std::nullopt},
      {Value(R"({"lon":"1","lat":2})"), std::nullopt},
      {Value(5), std::nullopt},
      {Value(Value::StringList{"1", "2"}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = f->PrepareValue(*r, c.in);
    if (!c.want) {
      EXPECT_FALSE(v) << c.in.ToJSONText();
      continue;
    }
    ASSERT_TRUE(v) << c.in.ToJSONText() << ": " << v.error().message();
    ASSERT_TRUE(v->Is<GeoPoint>());
    EXPECT_EQ(*v->As<GeoPoint>(), *c.want) << c.in.ToJSONText();
  }
}

TEST(GeoPointField, ValidateValue) {
  TestApp app;
  struct Case {
    bool required;
    GeoPoint p;
    std::string code;
  };
  const double nan = std::nan("");
  // Both ranges are inclusive, [-180,180] and [-90,90]. A point that breaks both, such as
  // {200,100}, reports the latitude code, so latitude is checked first. NaN fails its range check,
  // and a required field treats only {0,0} as empty.
  std::vector<Case> cases = {
      {false, {0, 0}, ""},
      {true, {0, 0}, "validation_required"},
      {true, {0, 1}, ""},
      {false, {-180, -90}, ""},
      {false, {180, 90}, ""},
      {false, {0, 90.5}, "validation_invalid_latitude"},
      {false, {0, -91}, "validation_invalid_latitude"},
      {false, {180.1, 0}, "validation_invalid_longitude"},
      {false, {-181, 45}, "validation_invalid_longitude"},
      {false, {200, 100}, "validation_invalid_latitude"},
      {false, {1, nan}, "validation_invalid_latitude"},
      {false, {nan, 1}, "validation_invalid_longitude"},
  };
  for (const auto& c : cases) {
    auto f = NewGeo(c.required);
    auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
    r->Set("where", Value(c.p));
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *r)), c.code) << c.p.lon << "," << c.p.lat;
  }
}

TEST(GeoPointField, ColumnValueSettingsAndJSON) {
  TestApp app;
  auto f = NewGeo(true);
  f->SetId("geo1");
  EXPECT_EQ(f->ColumnType(*app), R"(JSON DEFAULT '{"lon":0,"lat":0}' NOT NULL)");

  auto collection = tw::testing::FieldsCollection("demo", {f});
  auto r = Record::New(collection);
  EXPECT_EQ(f->DriverValue(*r)->AsText(), R"({"lon":0,"lat":0})");
  // The input has lat before lon; the stored text below is re-serialized with lon first.
  r->Set("where", Value(R"({"lat":-33.5,"lon":151.25})"));
  EXPECT_EQ(f->DriverValue(*r)->AsText(), R"({"lon":151.25,"lat":-33.5})");
  EXPECT_EQ(r->GetGeoPoint("where"), (GeoPoint{151.25, -33.5}));

  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *collection));
  // The test expects this name to be rejected, with the error keyed under "name".
  f->SetName("collectionName");
  EXPECT_EQ(tw::testing::ErrorKeys(f->ValidateSettings(Context::Background(), *app, *collection)),
            (std::set<std::string>{"name"}));

  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o),
            (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help", "required"}));
  GeoPointField back;
  ASSERT_TRUE(back.FromJSON(o));
  EXPECT_TRUE(back.required);
  EXPECT_EQ(json::Serialize(back.ToJSON()), json::Serialize(o));
}
