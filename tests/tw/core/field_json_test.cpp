/*
 * Tests for the JSON field, covering four things. Input values become raw JSON text, and that text
 * is validated against required and size limits. It is written to and read back from a real table.
 * The field's settings validate and round-trip. Each case builds its field with the helper below
 * and gets a fresh record; only the table test touches the database, creating its own demo table.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_json.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::TestApp;

namespace {

// maxSize 0 sets no explicit limit; the settings test shows the effective limit is then 1048576
// bytes.
std::shared_ptr<JSONField> NewJSON(int64_t maxSize = 0, bool required = false) {
  auto f = std::make_shared<JSONField>();
  f->SetName("data");
  f->maxSize = maxSize;
  f->required = required;
  return f;
}

}  // namespace

TEST(JSONField, PrepareValueKeepsJSONTextAndEncodesTheRest) {
  auto f = NewJSON();
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  struct Case {
    Value in;
    std::string want;
  };
  // Text that parses as complete JSON, with no surrounding space and literals in lower case, is
  // kept verbatim, inner spacing included. Any other text is wrapped as a JSON string with quotes
  // and escapes, so empty text becomes the string "" rather than an empty value.
  std::vector<Case> cases = {
      {Value(""), R"("")"},
      {Value("null"), "null"},
      {Value("true"), "true"},
      {Value("false"), "false"},
      {Value("hello"), R"("hello")"},
      {Value("123"), "123"},
      {Value("-1.5e3"), "-1.5e3"},
      {Value(R"("quoted")"), R"("quoted")"},
      {Value(R"([1, "a"])"), R"([1, "a"])"},
      {Value(R"({"a": {"b": null}})"), R"({"a": {"b": null}})"},
      // Text that only looks like JSON becomes a JSON string.
      {Value("[broken"), R"("[broken")"},
      {Value("12abc"), R"("12abc")"},
      {Value(" {}"), R"(" {}")"},
      {Value("True"), R"("True")"},
      {Value("say \"hi\"\n"), R"("say \"hi\"\n")"},
      // Non-text input is encoded as JSON.
      {Value(true), "true"},
      {Value(42), "42"},
      {Value(2.5), "2.5"},
      {Value(Value::StringList{"a", "b"}), R"(["a","b"])"},
      {Value::FromJSON(*json::Parse(R"({"k":[1,2]})")), R"({"k":[1,2]})"},
      {Value(JSONRaw{"[ 1 ]"}), "[ 1 ]"},
      // Absent (or JSON null input): an empty value, written as NULL.
      {Value(), ""},
  };
  for (const auto& c : cases) {
    auto v = f->PrepareValue(*r, c.in);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->Is<JSONRaw>());
    EXPECT_EQ(v->As<JSONRaw>()->text, c.want) << c.in.ToJSONText();
  }
}

TEST(JSONField, ValidateValue) {
  TestApp app;
  struct Case {
    int64_t maxSize;
    bool required;
    JSONRaw raw;
    std::string code;
  };
  // Required treats empty text, null, empty arrays and objects (even padded with spaces) and the
  // empty string as empty, but treats 0, false and [0] as set. Malformed text fails as invalid
  // JSON whether required or not. Sizes count bytes: "[1,2,3]" is 7 bytes, so a limit of 7 passes
  // and 6 fails. With no limit, 1048576 applies: 1048574 letters plus two quotes is exactly
  // 1048576 bytes and passes, and one more letter fails.
  std::vector<Case> cases = {
      {0, false, {""}, ""},
      {0, false, {"null"}, ""},
      {0, true, {""}, "validation_required"},
      {0, true, {"null"}, "validation_required"},
      {0, true, {" [] "}, "validation_required"},
      {0, true, {"{}"}, "validation_required"},
      {0, true, {R"("")"}, "validation_required"},
      {0, true, {"0"}, ""},
      {0, true, {"false"}, ""},
      {0, true, {"[0]"}, ""},
      {0, false, {"{bad"}, "validation_invalid_json"},
      {0, true, {"{bad"}, "validation_invalid_json"},
      {7, false, {"[1,2,3]"}, ""},
      {6, false, {"[1,2,3]"}, "validation_json_size_limit"},
      {0, false, {std::string(1048576 - 2, 'a').insert(0, "\"") + "\""}, ""},
      {0, false, {std::string(1048576 - 1, 'a').insert(0, "\"") + "\""}, "validation_json_size_limit"},
  };
  for (const auto& c : cases) {
    auto f = NewJSON(c.maxSize, c.required);
    auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
    r->SetRaw("data", Value(c.raw));
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *app, *r)), c.code) << c.raw.text.substr(0, 20);
  }

  // "[1,2]" is 5 bytes, over the 3-byte limit, and the message names the limit rather than the
  // size.
  auto f = NewJSON(3);
  auto r = Record::New(tw::testing::FieldsCollection("demo", {f}));
  r->Set("data", Value("[1,2]"));
  auto res = f->ValidateValue(Context::Background(), *app, *r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "The maximum allowed JSON size is 3 bytes");
}

TEST(JSONField, StoredThroughARealTable) {
  TestApp app;
  auto f = NewJSON();
  EXPECT_EQ(f->ColumnType(*app), "JSON DEFAULT NULL");
  // The field's own column type is spliced in, so the table uses the default and type the field
  // declares.
  auto r = app->NonconcurrentDB().NewQuery("CREATE TABLE demo (id TEXT PRIMARY KEY, data " + f->ColumnType(*app) + ")").Execute();
  ASSERT_TRUE(r) << r.error().message();

  auto collection = tw::testing::FieldsCollection("demo", {f});
  // Each record's DriverValue is what gets inserted, so plain text is stored already quoted and
  // the absent value is stored as NULL.
  for (auto [id, in] : {std::pair{"a", Value("hello")}, std::pair{"b", Value(R"({"x":1})")}, std::pair{"c", Value()}}) {
    auto rec = Record::New(collection);
    rec->Set("data", in);
    auto dv = f->DriverValue(*rec);
    ASSERT_TRUE(dv);
    auto ins = app->NonconcurrentDB().Insert("demo", {{"id", id}, {"data", *dv}}).Execute();
    ASSERT_TRUE(ins) << ins.error().message();
  }
  auto rows = app->DB().NewQuery("SELECT id, data, typeof(data) AS t FROM demo ORDER BY id").All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].Text("data"), R"("hello")");
  EXPECT_EQ((*rows)[1].Text("data"), R"({"x":1})");
  // typeof gives "null" for the absent value's row, so it holds NULL rather than the text null.
  EXPECT_EQ((*rows)[2].Text("t"), "null");

  // Loading reads the text back unchanged.
  auto loaded = Record::FromRow(collection, (*rows)[0]);
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->GetRaw("data").As<JSONRaw>()->text, R"("hello")");
  // PublicExport decodes the stored text, so the exported value is the JSON string hello, not the
  // quoted text.
  EXPECT_EQ((*loaded)->PublicExport().at("data"), boost::json::value("hello"));
}

TEST(JSONField, SettingsJSONAndBodySize) {
  TestApp app;
  auto collection = tw::testing::FieldsCollection("demo", {});
  auto f = NewJSON(10, true);
  f->SetId("json1");
  EXPECT_TRUE(f->ValidateSettings(Context::Background(), *app, *collection));
  // The body size is maxSize when set, otherwise 1048576.
  EXPECT_EQ(f->CalculateMaxBodySize(), 10);
  EXPECT_EQ(NewJSON()->CalculateMaxBodySize(), 1048576);
  f->maxSize = -1;
  EXPECT_EQ(tw::testing::ErrorKeys(f->ValidateSettings(Context::Background(), *app, *collection)),
            (std::set<std::string>{"maxSize"}));

  f->maxSize = 10;
  auto o = f->ToJSON();
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                               "maxSize", "required"}));
  JSONField back;
  ASSERT_TRUE(back.FromJSON(o));
  EXPECT_EQ(json::Serialize(back.ToJSON()), json::Serialize(o));
}
