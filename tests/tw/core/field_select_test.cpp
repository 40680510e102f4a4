#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_select.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::ErrorKeys;
using tw::testing::TestApp;

namespace {

std::shared_ptr<SelectField> NewSelect(int64_t maxSelect, bool required = false) {
  auto f = std::make_shared<SelectField>();
  f->SetName("tags");
  f->values = {"a", "b", "c"};
  f->maxSelect = maxSelect;
  f->required = required;
  return f;
}

RecordPtr RecordWith(const FieldPtr& f) { return Record::New(tw::testing::FieldsCollection("demo", {f})); }

// The stored value's JSON: a string for single, an array for multiple.
std::string Stored(const Record& r) { return r.GetRaw("tags").ToJSONText(); }

}  // namespace

TEST(SelectField, PrepareValueNormalisesToUniqueNonEmptyItems) {
  struct Case {
    Value in;
    std::string single, multiple;
  };
  std::vector<Case> cases = {
      {Value(), R"("")", "[]"},
      {Value("a"), R"("a")", R"(["a"])"},
      {Value(R"(["a","b"])"), R"("b")", R"(["a","b"])"},
      {Value(Value::StringList{"a", "", "b", "a"}), R"("b")", R"(["a","b"])"},
      {Value::FromJSON(*json::Parse(R"(["x", 1, "x"])")), R"("1")", R"(["x","1"])"},
      {Value("[not json"), R"("[not json")", R"(["[not json"])"},
  };
  for (int64_t maxSelect : {0, 1, 5}) {
    auto f = NewSelect(maxSelect);
    auto r = RecordWith(f);
    for (const auto& c : cases) {
      auto v = f->PrepareValue(*r, c.in);
      ASSERT_TRUE(v);
      EXPECT_EQ(v->ToJSONText(), maxSelect > 1 ? c.multiple : c.single) << c.in.ToJSONText() << " max " << maxSelect;
    }
  }
}

TEST(SelectField, ValidateValue) {
  TestApp app;
  struct Case {
    int64_t maxSelect;
    bool required;
    Value raw;  // set as is, bypassing normalisation
    std::string code;
  };
  std::vector<Case> cases = {
      {0, false, Value(""), ""},
      {0, true, Value(""), "validation_required"},
      {3, true, Value(Value::StringList{}), "validation_required"},
      {0, false, Value("a"), ""},
      {0, false, Value("z"), "validation_invalid_value"},
      {0, false, Value(Value::StringList{"a", "b"}), "validation_too_many_values"},
      {2, false, Value(Value::StringList{"a", "b", "c"}), "validation_too_many_values"},
      {3, false, Value(Value::StringList{"a", "b", "c"}), ""},
      {3, false, Value(Value::StringList{"a", "A"}), "validation_invalid_value"},
  };
  for (const auto& c : cases) {
    auto f = NewSelect(c.maxSelect, c.required);
    auto r = RecordWith(f);
    r->SetRaw("tags", c.raw);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *r)), c.code)
        << c.raw.ToJSONText() << " max " << c.maxSelect;
  }

  // The messages carry the effective limit and the offending item.
  auto f = NewSelect(0);
  auto r = RecordWith(f);
  r->SetRaw("tags", Value(Value::StringList{"a", "b"}));
  auto res = f->ValidateValue(Context::Background(), *app, *r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Select no more than 1");
  r->SetRaw("tags", Value("zz"));
  res = f->ValidateValue(Context::Background(), *app, *r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Invalid value zz");
}

TEST(SelectField, ValidateSettings) {
  TestApp app;
  auto collection = tw::testing::FieldsCollection("demo", {});
  struct Case {
    std::vector<std::string> values;
    int64_t maxSelect;
    std::string name;
    std::set<std::string> keys;
  };
  std::vector<Case> cases = {
      {{"a", "b"}, 2, "tags", {}},
      {{}, 0, "tags", {"values"}},
      {{}, 1, "tags", {"values"}},  // maxSelect may be 1 even without values
      {{}, 2, "tags", {"values", "maxSelect"}},
      {{"a", "b"}, 3, "tags", {"maxSelect"}},
      {{"a"}, -1, "tags", {"maxSelect"}},
      {{"a"}, 0, "expand", {"name"}},  // the common checks run too
  };
  for (const auto& c : cases) {
    auto f = NewSelect(c.maxSelect);
    f->SetId("select1");
    f->SetName(c.name);
    f->values = c.values;
    EXPECT_EQ(ErrorKeys(f->ValidateSettings(Context::Background(), *app, *collection)), c.keys)
        << c.values.size() << " values, max " << c.maxSelect;
  }
}

TEST(SelectField, ColumnTypeAndDriverValueFollowMultiplicity) {
  TestApp app;
  auto single = NewSelect(1);
  auto multiple = NewSelect(2);
  EXPECT_FALSE(single->IsMultiple());
  EXPECT_TRUE(multiple->IsMultiple());
  EXPECT_EQ(single->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  EXPECT_EQ(multiple->ColumnType(*app), "JSON DEFAULT '[]' NOT NULL");

  auto r = RecordWith(single);
  r->SetRaw("tags", Value(Value::StringList{"a", "b"}));
  EXPECT_EQ(single->DriverValue(*r)->AsText(), "b");
  EXPECT_EQ(multiple->DriverValue(*r)->AsText(), R"(["a","b"])");
  r->SetRaw("tags", Value());
  EXPECT_EQ(single->DriverValue(*r)->AsText(), "");
  EXPECT_EQ(multiple->DriverValue(*r)->AsText(), "[]");
}

TEST(SelectField, JSONRoundTripInKeyOrder) {
  auto f = NewSelect(2, true);
  f->SetId("select1");
  f->SetHelp("pick some");
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                               "values", "maxSelect", "required"}));
  SelectField back;
  ASSERT_TRUE(back.FromJSON(o));
  EXPECT_EQ(json::Serialize(back.ToJSON()), json::Serialize(o));

  SelectField bad;
  EXPECT_FALSE(bad.FromJSON(*json::Parse(R"({"values":"a"})")->if_object()));
  EXPECT_FALSE(bad.FromJSON(*json::Parse(R"({"maxSelect":1.5})")->if_object()));
}

TEST(SelectField, Setters) {
  struct Case {
    int64_t maxSelect;
    Value initial;
    std::string key;
    Value given;
    std::string want;
  };
  using L = Value::StringList;
  std::vector<Case> cases = {
      {3, L{"a", "b"}, "tags", L{"c"}, R"(["c"])"},
      {3, L{"a", "b"}, "+tags", Value("c"), R"(["c","a","b"])"},
      {3, L{"a", "b"}, "tags+", L{"c", "a"}, R"(["a","b","c"])"},
      {3, L{"a", "b"}, "tags-", Value("a"), R"(["b"])"},
      {3, L{"a", "b"}, "tags-", Value("z"), R"(["a","b"])"},
      {3, L{"a", "b"}, "tags-", Value(R"(["a","b"])"), "[]"},
      {0, Value("a"), "tags", L{"a", "b"}, R"("b")"},
      {0, Value("a"), "tags+", Value("b"), R"("b")"},
      {0, Value("a"), "+tags", Value("b"), R"("a")"},
      {0, Value("a"), "tags-", Value("a"), R"("")"},
  };
  for (const auto& c : cases) {
    auto f = NewSelect(c.maxSelect);
    auto r = RecordWith(f);
    r->SetRaw("tags", c.initial);
    r->Set(c.key, c.given);
    EXPECT_EQ(Stored(*r), c.want) << c.key << " " << c.given.ToJSONText();
  }

  auto f = NewSelect(3);
  for (std::string key : {"tags*", "xtags", "tags++", "+tags+", "tag", ""}) {
    EXPECT_FALSE(f->FindSetter(key)) << key;
  }
}
