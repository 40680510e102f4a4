#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "test_app.h"
#include "tw/core/field_json.h"
#include "tw/core/field_select.h"
#include "tw/core/fields_list.h"
#include "tw/tools/json/json.h"
#include "tw/tools/security/crc32.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

FieldPtr Make(const std::string& type, const std::string& name, const std::string& id = "") {
  auto f = NewField(type);
  EXPECT_TRUE(f) << type;
  f->SetName(name);
  f->SetId(id);
  return f;
}

std::string GeneratedId(const std::string& type, const std::string& name) {
  return type + std::to_string(security::Crc32(name));
}

// "name:id" per field, in order.
std::vector<std::string> Layout(const FieldsList& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f->GetName() + ":" + f->GetId());
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(FieldsList, AddAssignsIdsAndReplacesByIdOrName) {
  const std::string titleId = GeneratedId("json", "title");

  FieldsList list;
  list.Add(Make("json", "title"));
  EXPECT_EQ(Layout(list), (V{"title:" + titleId}));

  // Same name without id: the existing field is replaced in place and
  // its id carried over.
  list.Add(Make("select", "body", "b1"));
  auto again = Make("json", "title");
  list.Add(again);
  EXPECT_EQ(Layout(list), (V{"title:" + titleId, "body:b1"}));
  EXPECT_EQ(list[0], again);

  // A field with its own id replaces the field with that id, whatever its name.
  list.Add(Make("select", "renamed", "b1"));
  EXPECT_EQ(Layout(list), (V{"title:" + titleId, "renamed:b1"}));

  // A generated id already used by another field gets 2, 3, ... appended.
  FieldsList clash;
  clash.Add(Make("json", "other", titleId));
  clash.Add(Make("json", "other2", titleId + "2"));
  clash.Add(Make("json", "title"));
  EXPECT_EQ(Layout(clash), (V{"other:" + titleId, "other2:" + titleId + "2", "title:" + titleId + "3"}));

  // The name match is exact.
  clash.Add(Make("json", "Title"));
  EXPECT_EQ(clash.size(), 4u);
}

TEST(FieldsList, AddAtPositions) {
  auto build = [] {
    FieldsList l;
    l.Add({Make("json", "a", "a"), Make("json", "b", "b"), Make("json", "c", "c")});
    return l;
  };
  struct Case {
    int position;
    std::vector<FieldPtr> fields;
    V want;
  };
  std::vector<Case> cases = {
      {-1, {Make("json", "x", "x")}, {"a:a", "b:b", "c:c", "x:x"}},
      {0, {Make("json", "x", "x"), Make("json", "y", "y")}, {"x:x", "y:y", "a:a", "b:b", "c:c"}},
      {1, {Make("json", "x", "x")}, {"a:a", "x:x", "b:b", "c:c"}},
      {3, {Make("json", "x", "x")}, {"a:a", "b:b", "c:c", "x:x"}},
      {10, {Make("json", "x", "x"), Make("json", "y", "y")}, {"a:a", "b:b", "c:c", "x:x", "y:y"}},
      // A match at a position: the old field leaves, the new one goes there.
      {0, {Make("json", "c2", "c")}, {"c2:c", "a:a", "b:b"}},
      {2, {Make("json", "a2", "a")}, {"b:b", "c:c", "a2:a"}},
      {5, {Make("json", "a2", "a")}, {"b:b", "c:c", "a2:a"}},
      // Without id the name decides, and the old id is kept.
      {0, {Make("json", "b")}, {"b:b", "a:a", "c:c"}},
  };
  for (const auto& c : cases) {
    auto l = build();
    l.AddAt(c.position, c.fields);
    EXPECT_EQ(Layout(l), c.want) << "position " << c.position;
  }
}

TEST(FieldsList, LookupsAndRemoval) {
  FieldsList list{Make("json", "a", "ida"), Make("select", "b", "idb"), Make("json", "c", "idc")};
  EXPECT_EQ(list.FieldNames(), (V{"a", "b", "c"}));
  EXPECT_EQ(list.GetById("idb")->GetName(), "b");
  EXPECT_EQ(list.GetByName("c")->GetId(), "idc");
  EXPECT_FALSE(list.GetByName("C"));
  EXPECT_FALSE(list.GetById("b"));
  EXPECT_EQ(list.AsMap().at("a")->GetId(), "ida");
  list.RemoveById("ida");
  list.RemoveByName("c");
  list.RemoveByName("missing");
  EXPECT_EQ(Layout(list), (V{"b:idb"}));

  // Clone is deep.
  auto clone = list.Clone();
  clone[0]->SetName("changed");
  std::dynamic_pointer_cast<SelectField>(clone[0])->values.push_back("v");
  EXPECT_EQ(list[0]->GetName(), "b");
  EXPECT_TRUE(std::dynamic_pointer_cast<SelectField>(list[0])->values.empty());
}

TEST(FieldsList, JSONRoundTripOfEveryType) {
  ASSERT_EQ(FieldTypes().size(), 14u);
  boost::json::array in;
  for (const auto& type : FieldTypes()) {
    boost::json::object o;
    o["type"] = type;
    o["name"] = "f_" + type;
    o["hidden"] = true;
    in.push_back(o);
  }
  FieldsList list;
  ASSERT_TRUE(list.AddMarshaledJSON(json::Serialize(in)));
  ASSERT_EQ(list.size(), 14u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->Type(), FieldTypes()[i]);
    EXPECT_EQ(list[i]->GetId(), GeneratedId(FieldTypes()[i], "f_" + FieldTypes()[i]));
    EXPECT_TRUE(list[i]->GetHidden());
  }

  auto out = list.ToJSON();
  for (const auto& item : out) EXPECT_EQ(item.as_object().begin()->key(), "type");
  auto back = FieldsList::FromJSON(out);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->String(), list.String());
  EXPECT_EQ(list.Clone().String(), list.String());

  auto fromDB = FieldsList::FromDB(db::Value(list.String()));
  ASSERT_TRUE(fromDB);
  EXPECT_EQ(fromDB->String(), list.String());
}

TEST(FieldsList, AddMarshaledJSON) {
  FieldsList list;
  list.Add(Make("json", "data", "custom"));

  // A single object is taken as a one-field array; without id it takes
  // the id of the same-named field already in the list.
  ASSERT_TRUE(list.AddMarshaledJSON(R"({"type":"json","name":"data","maxSize":5})"));
  ASSERT_EQ(Layout(list), (V{"data:custom"}));
  EXPECT_EQ(std::dynamic_pointer_cast<JSONField>(list[0])->maxSize, 5);

  ASSERT_TRUE(list.AddMarshaledJSONAt(0, R"([{"type":"select","name":"a","id":"s1"},{"type":"json","name":"b"}])"));
  EXPECT_EQ(Layout(list), (V{"a:s1", "b:" + GeneratedId("json", "b"), "data:custom"}));

  const std::string prefix = "failed to unmarshal the provided JSON - expects array of objects or just single object: ";
  struct Case {
    std::string json, error;
  };
  std::vector<Case> cases = {
      {"[{", prefix},
      {"5", prefix},
      {R"([{"type":"nope","name":"x"}])", prefix + R"(missing or unknown field type in {"type":"nope","name":"x"})"},
      {R"({"name":"x"})", prefix + R"(missing or unknown field type in {"name":"x"})"},
      {R"([{"type":"json","name":"x"}, 3])", prefix + "failed to unmarshal field"},
      {R"({"type":"json","name":7})", prefix + "failed to unmarshal field"},
  };
  for (const auto& c : cases) {
    auto r = list.AddMarshaledJSON(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  EXPECT_EQ(list.size(), 3u);  // a failed decode adds nothing
}

TEST(FieldsList, FromDBColumns) {
  TestApp app;
  auto row = app->DB().NewQuery("SELECT '' AS empty, NULL AS nul, 5 AS number, '[]' AS list, 'x' AS junk").One();
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_TRUE(FieldsList::FromDB(*row->Get("empty"))->empty());
  EXPECT_TRUE(FieldsList::FromDB(*row->Get("nul"))->empty());
  EXPECT_TRUE(FieldsList::FromDB(*row->Get("list"))->empty());

  auto number = FieldsList::FromDB(*row->Get("number"));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), R"(failed to unmarshal FieldsList value "5")");
  auto junk = FieldsList::FromDB(*row->Get("junk"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().message(), R"(failed to unmarshal FieldsList value "x")");
}
