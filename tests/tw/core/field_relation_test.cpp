/*
 * Tests for the relation field against a TestApp seeded with collection rows and real tables. They
 * count the referenced rows when validating a value, and check settings against the collections
 * the app knows. They refuse to retarget a field of a stored collection, and cover the append,
 * prepend and remove setters, the column type, the stored form and the JSON round trip.
 * RelationApp writes the collection rows and tables directly and then reloads the collection
 * cache, so each test that builds one starts from the same three collections and three user rows.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "field_test_util.h"
#include "test_app.h"
#include "tw/core/field_relation.h"
#include "tw/tools/json/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::CodeOf;
using tw::testing::SettingsCode;
using tw::testing::TestApp;

namespace {

// Runs one statement on the non-concurrent connection with bound parameters, and fails with the
// SQL in the message if the statement errors.
void Exec(App& app, const std::string& sql, const db::Params& params = {}) {
  auto r = app.NonconcurrentDB().NewQuery(sql).Bind(params).Execute();
  ASSERT_TRUE(r) << sql << ": " << r.error().message();
}

void InsertCollection(App& app, const std::string& id, const std::string& type, const std::string& name,
                      const std::string& fields = "[]") {
  // Inserts a collection row with every value bound; fields is the collection's field list as JSON
  // text.
  Exec(app, "INSERT INTO {{_collections}} ([[id]], [[type]], [[name]], [[fields]]) VALUES ({:id}, {:type}, {:name}, {:fields})",
       {{"id", id}, {"type", type}, {"name", name}, {"fields", fields}});
  // The row was written behind the collections cache's back.
  ASSERT_TRUE(app.ReloadCachedCollections());
}

// An app with a "users" collection (rows u1, u2, u3) and a view collection.
struct RelationApp {
  TestApp app;
  // c_tags gets no table, since it is only used as a settings target, where the collection row is
  // enough.
  RelationApp() {
    InsertCollection(*app, "c_users", kCollectionTypeBase, "users");
    InsertCollection(*app, "c_tags", kCollectionTypeBase, "tags");
    InsertCollection(*app, "c_view", kCollectionTypeView, "users_view");
    Exec(*app, "CREATE TABLE {{users}} ([[id]] TEXT PRIMARY KEY NOT NULL)");
    Exec(*app, "INSERT INTO {{users}} ([[id]]) VALUES ('u1'), ('u2'), ('u3')");
    Exec(*app, "CREATE VIEW {{users_view}} AS SELECT [[id]] FROM {{users}}");
  }
};

// The field is named "author", the key every record call below uses.
std::shared_ptr<RelationField> NewRelation(std::string collectionId, int64_t minSelect = 0, int64_t maxSelect = 0,
                                           bool required = false) {
  auto f = std::make_shared<RelationField>();
  f->SetName("author");
  f->collectionId = std::move(collectionId);
  f->minSelect = minSelect;
  f->maxSelect = maxSelect;
  f->required = required;
  return f;
}

}  // namespace

TEST(RelationField, ValidateValueCountsTheTargetRows) {
  RelationApp env;
  using L = Value::StringList;
  struct Case {
    std::string collectionId;
    int64_t minSelect, maxSelect;
    bool required;
    Value raw;
    std::string code;
  };
  // maxSelect 0 allows a single id, so two ids are too many, and required rejects an empty list
  // even with room for five. Existence is checked by exact id, so "U1" is missing. A view
  // collection is checked like a base one, and an unknown collection id fails with its own code.
  std::vector<Case> cases = {
      {"c_users", 0, 0, false, Value(""), ""},
      {"c_users", 0, 0, true, Value(""), "validation_required"},
      {"c_users", 0, 5, true, Value(L{}), "validation_required"},
      {"c_users", 0, 0, false, Value("u1"), ""},
      {"c_users", 0, 0, false, Value(L{"u1", "u2"}), "validation_too_many_values"},
      {"c_users", 2, 3, false, Value(L{"u1"}), "validation_not_enough_values"},
      {"c_users", 0, 2, false, Value(L{"u1", "u2", "u3"}), "validation_too_many_values"},
      {"c_users", 0, 3, false, Value(L{"u1", "u2", "u3"}), ""},
      {"c_users", 0, 3, false, Value(L{"u1", "u1", "u2"}), ""},  // duplicates count once
      {"c_users", 0, 3, false, Value(L{"u1", "nope"}), "validation_missing_rel_records"},
      {"c_users", 0, 0, false, Value("U1"), "validation_missing_rel_records"},
      // Ids are bound, never part of the SQL text.
      {"c_users", 0, 0, false, Value("x' OR '1'='1"), "validation_missing_rel_records"},
      {"c_users", 0, 3, false, Value(L{"u1') OR 1=1 --", "u2"}), "validation_missing_rel_records"},
      {"c_view", 0, 0, false, Value("u2"), ""},
      {"c_missing", 0, 0, false, Value("u1"), "validation_missing_rel_collection"},
      // The target is named by id; a collection name does not do.
      {"users", 0, 0, false, Value("u1"), "validation_missing_rel_collection"},
  };
  for (const auto& c : cases) {
    auto f = NewRelation(c.collectionId, c.minSelect, c.maxSelect, c.required);
    auto r = Record::New(tw::testing::FieldsCollection("posts", {f}));
    r->SetRaw("author", c.raw);
    EXPECT_EQ(CodeOf(f->ValidateValue(Context::Background(), *env.app, *r)), c.code)
        << c.collectionId << " " << c.raw.ToJSONText();
  }
}

TEST(RelationField, ValidateSettings) {
  RelationApp env;
  auto base = tw::testing::FieldsCollection("posts", {});
  auto view = tw::testing::FieldsCollection("posts_view", {}, kCollectionTypeView);
  struct Case {
    CollectionPtr collection;
    std::string collectionId;
    int64_t minSelect, maxSelect;
    std::string key, code;  // the first expected error (key "" for none)
  };
  // A base collection may not relate to a view, while a view collection may relate to either kind.
  // minSelect must be at least 0, and minSelect 2 with maxSelect 0 makes maxSelect required. A
  // maxSelect below minSelect or below 0 is flagged.
  std::vector<Case> cases = {
      {base, "c_users", 0, 0, "", ""},
      {base, "c_users", 2, 5, "", ""},
      {base, "", 0, 0, "collectionId", "validation_required"},
      {base, "c_missing", 0, 0, "collectionId", "validation_field_relation_missing_collection"},
      {base, "users", 0, 0, "collectionId", "validation_field_relation_missing_collection"},
      {base, "c_view", 0, 0, "collectionId", "validation_relation_field_non_view_base_collection"},
      {view, "c_view", 0, 0, "", ""},
      {view, "c_users", 0, 0, "", ""},
      {base, "c_users", -1, 0, "minSelect", "validation_min_greater_equal_than_required"},
      {base, "c_users", 2, 0, "maxSelect", "validation_required"},
      {base, "c_users", 3, 2, "maxSelect", "validation_min_greater_equal_than_required"},
      {base, "c_users", 0, -1, "maxSelect", "validation_min_greater_equal_than_required"},
  };
  for (const auto& c : cases) {
    auto f = NewRelation(c.collectionId, c.minSelect, c.maxSelect);
    f->SetId("relation1");
    auto res = f->ValidateSettings(Context::Background(), *env.app, *c.collection);
    // Only the first expected key and its code are checked; any other errors in the result are
    // ignored.
    if (c.key.empty()) {
      EXPECT_TRUE(res) << c.collectionId << ": " << res.error().message();
    } else {
      EXPECT_EQ(SettingsCode(res, c.key), c.code) << c.collectionId << " " << c.key;
    }
  }
}

TEST(RelationField, TheTargetOfAStoredFieldCannotChange) {
  RelationApp env;
  // The stored field list gives rel1 the target c_users.
  InsertCollection(*env.app, "c_posts", kCollectionTypeBase, "posts",
                   R"([{"type":"relation","id":"rel1","name":"author","collectionId":"c_users"}])");

  auto posts = tw::testing::FieldsCollection("posts", {});
  posts->id = "c_posts";
  // Only a collection marked as not new has its stored fields checked, as the fresh case at the
  // end shows.
  posts->MarkAsNotNew();

  // Same id rel1 with a new target, c_tags, so the change is rejected under collectionId.
  auto moved = NewRelation("c_tags");
  moved->SetId("rel1");
  EXPECT_EQ(SettingsCode(moved->ValidateSettings(Context::Background(), *env.app, *posts), "collectionId"),
            "validation_field_relation_change");

  auto kept = NewRelation("c_users");
  kept->SetId("rel1");
  EXPECT_TRUE(kept->ValidateSettings(Context::Background(), *env.app, *posts));

  // A new field (another id) may point anywhere.
  auto added = NewRelation("c_tags");
  added->SetId("rel2");
  EXPECT_TRUE(added->ValidateSettings(Context::Background(), *env.app, *posts));

  // So may any field of a collection that was never stored.
  auto fresh = tw::testing::FieldsCollection("posts", {});
  fresh->id = "c_posts";
  EXPECT_TRUE(moved->ValidateSettings(Context::Background(), *env.app, *fresh));
}

TEST(RelationField, SettersAndStoredForm) {
  TestApp app;
  using L = Value::StringList;
  struct Case {
    int64_t maxSelect;
    Value initial;
    std::string key;
    Value given;
    std::string want;
  };
  // "author+" appends, "+author" prepends, and "author-" removes a present id and ignores an
  // absent one. On a single-value field (maxSelect 0), removing an absent id leaves the value
  // unchanged. Setting array text there keeps only its last id, u3.
  std::vector<Case> cases = {
      {5, L{"u1", "u2"}, "author+", Value("u3"), R"(["u1","u2","u3"])"},
      {5, L{"u1", "u2"}, "+author", Value("u3"), R"(["u3","u1","u2"])"},
      {5, L{"u1", "u2"}, "author-", Value("u1"), R"(["u2"])"},
      {5, L{"u1", "u2"}, "author-", Value("absent"), R"(["u1","u2"])"},
      {0, Value("u1"), "author-", Value("absent"), R"("u1")"},
      {0, Value("u1"), "author", Value(R"(["u2","u3"])"), R"("u3")"},
  };
  for (const auto& c : cases) {
    auto f = NewRelation("c_users", 0, c.maxSelect);
    auto r = Record::New(tw::testing::FieldsCollection("posts", {f}));
    r->SetRaw("author", c.initial);
    r->Set(c.key, c.given);
    EXPECT_EQ(r->GetRaw("author").ToJSONText(), c.want) << c.key;
  }

  auto single = NewRelation("c_users", 0, 1);
  auto multiple = NewRelation("c_users", 0, 2);
  // maxSelect 1 stores a single id as text, while maxSelect 2 stores a JSON array.
  EXPECT_EQ(single->ColumnType(*app), "TEXT DEFAULT '' NOT NULL");
  EXPECT_EQ(multiple->ColumnType(*app), "JSON DEFAULT '[]' NOT NULL");
  auto r = Record::New(tw::testing::FieldsCollection("posts", {multiple}));
  r->Set("author", Value(L{"u1", "u2"}));
  EXPECT_EQ(multiple->DriverValue(*r)->AsText(), R"(["u1","u2"])");
  // The single field reads the same record's list and writes only its last id, u2.
  EXPECT_EQ(single->DriverValue(*r)->AsText(), "u2");
}

TEST(RelationField, JSONRoundTripInKeyOrder) {
  auto f = NewRelation("c_users", 1, 3, true);
  f->SetId("rel1");
  f->cascadeDelete = true;
  auto o = f->ToJSON();
  // Keys come out in a fixed order with required last, and the round trip compares serialized
  // text, so that order matters.
  EXPECT_EQ(tw::testing::KeysOf(o), (std::vector<std::string>{"name", "id", "system", "hidden", "presentable", "help",
                                                               "collectionId", "cascadeDelete", "minSelect", "maxSelect",
                                                               "required"}));
  RelationField back;
  ASSERT_TRUE(back.FromJSON(o));
  EXPECT_EQ(back.collectionId, "c_users");
  EXPECT_TRUE(back.cascadeDelete);
  EXPECT_EQ(json::Serialize(back.ToJSON()), json::Serialize(o));
}
