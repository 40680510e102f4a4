// Record tables following their collections through real saves and
// deletes: renames, conversions, indexes, rollback of a failed alteration,
// reference checks, truncation and imports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/json.hpp>

#include "test_app.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/core/record_table_sync.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

// A text field with only its name set.
FieldPtr Text(std::string name) {
  auto f = std::make_shared<TextField>();
  f->SetName(std::move(name));
  return f;
}

// A relation field pointing at collectionId. A maxSelect of 1 stores one id as text; the
// conversion test shows larger values store a JSON array.
std::shared_ptr<RelationField> Relation(std::string name, std::string collectionId, int64_t maxSelect) {
  auto f = std::make_shared<RelationField>();
  f->SetName(std::move(name));
  f->collectionId = std::move(collectionId);
  f->maxSelect = maxSelect;
  return f;
}

struct SyncApp : TestApp {
  // Saves a new base collection through the app, so its table and indexes are created. A failed
  // save is reported through EXPECT and the unsaved collection is still returned.
  CollectionPtr Create(std::string name, std::vector<FieldPtr> fields, std::vector<std::string> indexes = {}) {
    auto c = NewBaseCollection(name);
    c->fields.Add(fields);
    c->indexes = std::move(indexes);
    auto r = app->Save(*c);
    EXPECT_TRUE(r) << r.error().message();
    return c;
  }

  // Runs raw SQL on the nonconcurrent database, outside any record hooks, to seed or change rows
  // directly.
  void Exec(const std::string& sql) {
    auto r = app->NonconcurrentDB().NewQuery(sql).Execute();
    ASSERT_TRUE(r) << r.error().message();
  }

  // Returns the first column of every row as text. On a query error the failure is reported and an
  // empty list is returned.
  std::vector<std::string> Strings(const std::string& sql) {
    auto r = app->DB().NewQuery(sql).Column();
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (r) {
      for (auto& v : *r) out.push_back(v.AsText());
    }
    return out;
  }

  // Column names are sorted so comparisons do not depend on column order in the table.
  std::vector<std::string> Columns(std::string_view table) {
    auto r = app->TableColumns(table);
    EXPECT_TRUE(r);
    auto cols = r ? *r : std::vector<std::string>{};
    std::sort(cols.begin(), cols.end());
    return cols;
  }

  // Names of the indexes SQLite has on `table`, sorted.
  std::vector<std::string> Indexes(std::string_view table) {
    // "sql IS NOT NULL" leaves out the indexes SQLite creates on its own, which have no SQL text,
    // so only declared indexes are listed.
    return Strings("SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL AND tbl_name='" +
                   std::string(table) + "' ORDER BY name");
  }

  CollectionPtr Stored(std::string_view nameOrId) {
    auto r = app->FindCollectionByNameOrId(nameOrId);
    // Null when no collection has that name or id.
    return r ? *r : nullptr;
  }
};

using Sorted = std::vector<std::string>;

TEST(RecordTableSync, CreatesTableWithColumnsAndIndexes) {
  SyncApp t;
  // The second statement names another table and is lowercase, yet the index is created on demo,
  // as the expected index list shows.
  auto c = t.Create("demo", {Text("title"), Text("slug")},
                    {"CREATE UNIQUE INDEX idx_slug ON demo (slug)", "create index idx_title on anything (title)"});
  EXPECT_EQ(t.Columns("demo"), (Sorted{"id", "slug", "title"}));
  EXPECT_EQ(t.Indexes("demo"), (Sorted{"idx_slug", "idx_title"}));
}

TEST(RecordTableSync, SwappingTwoFieldNamesKeepsTheData) {
  SyncApp t;
  auto c = t.Create("demo", {Text("a"), Text("b")});
  t.Exec("INSERT INTO demo (id, a, b) VALUES ('r1', 'first', 'second')");

  auto fa = c->fields.GetByName("a");
  auto fb = c->fields.GetByName("b");
  // The two names are swapped, so each value follows its field: afterwards column a holds "second"
  // and b holds "first".
  fa->SetName("b");
  fb->SetName("a");
  auto r = t.app->Save(*c);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(t.Columns("demo"), (Sorted{"a", "b", "id"}));
  EXPECT_EQ(t.Strings("SELECT a || '|' || b FROM demo"), (Sorted{"second|first"}));
}

TEST(RecordTableSync, AddsRenamesAndDropsColumnsInOneSave) {
  SyncApp t;
  auto c = t.Create("demo", {Text("keep"), Text("old_name"), Text("gone")});
  t.Exec("INSERT INTO demo (id, keep, old_name, gone) VALUES ('r1', 'k', 'renamed', 'g')");

  c->fields.RemoveByName("gone");
  c->fields.GetByName("old_name")->SetName("new_name");
  // A new field that takes a name the old columns still had is fine.
  c->fields.Add(Text("fresh"));
  auto r = t.app->Save(*c);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(t.Columns("demo"), (Sorted{"fresh", "id", "keep", "new_name"}));
  EXPECT_EQ(t.Strings("SELECT keep || '|' || new_name || '|' || fresh FROM demo"), (Sorted{"k|renamed|"}));
}

TEST(RecordTableSync, RelationSingleMultipleConversions) {
  SyncApp t;
  auto targets = t.Create("targets", {});
  ASSERT_TRUE(t.app->ReloadCachedCollections());
  auto posts = t.Create("posts", {Relation("rel", targets->id, 1)});
  // A view that selects the converted column must survive the conversion.
  auto v = t.app->SaveView("posts_rel", "SELECT id, rel FROM posts");
  ASSERT_TRUE(v) << v.error().message();
  // p1 holds one id, p2 is empty and p3 already holds JSON array text while the field is still
  // single.
  t.Exec("INSERT INTO posts (id, rel) VALUES ('p1', 'x'), ('p2', ''), ('p3', '[\"a\",\"b\"]')");

  auto rel = std::dynamic_pointer_cast<RelationField>(posts->fields.GetByName("rel"));
  // Switching to multiple wraps each value in a JSON array: 'x' becomes ["x"], '' becomes [] and
  // an existing array is kept. The column type becomes JSON.
  rel->maxSelect = 3;
  auto r = t.app->Save(*posts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.Strings("SELECT rel FROM posts ORDER BY id"), (Sorted{"[\"x\"]", "[]", "[\"a\",\"b\"]"}));
  EXPECT_EQ(t.Strings("SELECT type FROM pragma_table_info('posts') WHERE name = 'rel'"), (Sorted{"JSON"}));

  t.Exec("INSERT INTO posts (id, rel) VALUES ('p4', '[\"y\",null]'), ('p5', 'plain')");
  // Switching back to single keeps the last element: ["a","b"] gives "b", ["y",null] gives "", []
  // gives "" and non-JSON "plain" stays as is. The column type returns to TEXT and the dependent
  // view still answers.
  rel->maxSelect = 1;
  r = t.app->Save(*posts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.Strings("SELECT rel FROM posts ORDER BY id"), (Sorted{"x", "", "b", "", "plain"}));
  EXPECT_EQ(t.Strings("SELECT type FROM pragma_table_info('posts') WHERE name = 'rel'"), (Sorted{"TEXT"}));
  EXPECT_EQ(t.Strings("SELECT rel FROM posts_rel ORDER BY id"), (Sorted{"x", "", "b", "", "plain"}));
  EXPECT_EQ(t.Columns("posts"), (Sorted{"id", "rel"}));
}

TEST(RecordTableSync, IndexesAreRebuiltOnlyWhenSomethingChanged) {
  SyncApp t;
  auto c = t.Create("demo", {Text("a"), Text("b")}, {"CREATE INDEX idx_a ON demo (a)"});
  // Dropped behind the collection's back: only a rebuild brings it back.
  t.Exec("DROP INDEX idx_a");

  // Nothing changed, so the save does not recreate the indexes and idx_a stays missing.
  auto r = t.app->Save(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.Indexes("demo"), Sorted{}) << "an unchanged collection keeps its indexes as they are";

  // Any change to the index list recreates every index, including the dropped idx_a.
  c->indexes.push_back("CREATE INDEX idx_b ON demo (b)");
  r = t.app->Save(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(t.Indexes("demo"), (Sorted{"idx_a", "idx_b"})) << "a new index recreates all of them";
}

TEST(RecordTableSync, CollectionRenameCarriesIntoTableAndIndexes) {
  SyncApp t;
  auto c = t.Create("demo", {Text("a")}, {"CREATE INDEX idx_a ON demo (a)"});
  t.Exec("INSERT INTO demo (id, a) VALUES ('r1', 'kept')");

  // Renaming the collection renames the table, moves its indexes, and rewrites the stored index
  // statements to name `renamed`.
  c->name = "renamed";
  auto r = t.app->Save(*c);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_FALSE(t.app->HasTable("demo"));
  EXPECT_EQ(t.Strings("SELECT a FROM renamed"), (Sorted{"kept"}));
  EXPECT_EQ(t.Indexes("renamed"), (Sorted{"idx_a"}));
  ASSERT_EQ(c->indexes.size(), 1u);
  EXPECT_NE(c->indexes[0].find("`renamed`"), std::string::npos) << c->indexes[0];
}

TEST(RecordTableSync, FailedAlterationRollsBackRowAndTable) {
  SyncApp t;
  auto c = t.Create("demo", {Text("a"), Text("b")}, {"CREATE INDEX idx_a ON demo (a)"});
  t.Exec("INSERT INTO demo (id, a, b) VALUES ('r1', 'kept', 'b')");

  c->fields.Add(Text("extra"));
  c->fields.GetByName("b")->SetName("b2");
  // The third change cannot be applied because the index refers to a column that does not exist,
  // so the whole save must fail.
  c->indexes.push_back("CREATE INDEX idx_missing ON demo (no_such_column)");
  auto r = t.app->Save(*c);
  ASSERT_FALSE(r);
  auto* errs = r.error().payload<validation::Errors>();
  ASSERT_TRUE(errs) << r.error().message();
  auto* indexes = errs->Get("indexes");
  ASSERT_TRUE(indexes && indexes->nested()) << r.error().message();
  // The error is keyed by the index's position, so "1" is the new index and the existing index at
  // "0" has no entry.
  auto* second = indexes->nested()->Get("1");
  ASSERT_TRUE(second && second->field()) << r.error().message();
  EXPECT_EQ(second->field()->code, "validation_invalid_index_expression");
  EXPECT_TRUE(second->field()->message.starts_with("Failed to create index idx_missing - ")) << second->field()->message;
  EXPECT_EQ(indexes->nested()->Get("0"), nullptr);

  // The stored collection, table columns, indexes and row data all keep their values from before
  // the save.
  auto stored = t.Stored("demo");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fields.FieldNames(), (std::vector<std::string>{"id", "a", "b"}));
  EXPECT_EQ(stored->indexes.size(), 1u);
  EXPECT_EQ(t.Columns("demo"), (Sorted{"a", "b", "id"}));
  EXPECT_EQ(t.Indexes("demo"), (Sorted{"idx_a"}));
  EXPECT_EQ(t.Strings("SELECT a || b FROM demo"), (Sorted{"keptb"}));
}

TEST(RecordTableSync, AuthRuleChangeRenewsTheAuthTokenSecret) {
  SyncApp t;
  // Saved without validation: the rule texts need not compile here.
  auto users = NewAuthCollection("users");
  ASSERT_TRUE(t.app->SaveNoValidate(*users));
  auto secret = [&] { return t.Stored("users")->auth.authToken.secret; };
  std::string first = secret();
  // A new auth collection gets a 50-character token secret.
  ASSERT_EQ(first.size(), 50u);

  // Changing another rule keeps the secret.
  users->listRule = "";  // not the auth rule
  ASSERT_TRUE(t.app->SaveNoValidate(*users));
  EXPECT_EQ(secret(), first);

  users->auth.authRule = "verified = true";
  ASSERT_TRUE(t.app->SaveNoValidate(*users));
  std::string second = secret();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.size(), 50u);

  // Going from a rule to null is a change of the auth rule text, so the secret is renewed again.
  users->auth.authRule = std::nullopt;
  ASSERT_TRUE(t.app->SaveNoValidate(*users));
  std::string third = secret();
  EXPECT_NE(third, second);
  users->auth.authRule = "";  // null and "" are the same text
  ASSERT_TRUE(t.app->SaveNoValidate(*users));
  EXPECT_EQ(secret(), third);
}

// ---------------------------------------------------------------- delete

TEST(RecordTableSyncDelete, RefusedDeletesLeaveTheTable) {
  // posts and comments both reference targets, and sys is marked system after its first save.
  SyncApp t;
  auto targets = t.Create("targets", {});
  ASSERT_TRUE(t.app->ReloadCachedCollections());
  t.Create("posts", {Relation("rel", targets->id, 1)});
  t.Create("comments", {Relation("target", targets->id, 2)});
  auto sys = t.Create("sys", {});
  sys->system = true;
  ASSERT_TRUE(t.app->SaveNoValidate(*sys));

  auto r = t.app->Delete(*targets);
  ASSERT_FALSE(r);
  // The refusal lists every referencing collection, and both the table and the stored collection
  // stay.
  EXPECT_EQ(r.error().message(), "[targets] failed to delete due to existing relation references: posts, comments");
  EXPECT_TRUE(t.app->HasTable("targets"));
  EXPECT_TRUE(t.Stored("targets"));

  r = t.app->Delete(*sys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[sys] system collections cannot be deleted");
  EXPECT_TRUE(t.app->HasTable("sys"));

  // With integrity checks off, the references no longer block the delete, and both the table and
  // the stored collection go.
  targets->IntegrityChecks(false);
  r = t.app->Delete(*targets);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(t.app->HasTable("targets"));
  EXPECT_FALSE(t.Stored("targets"));
}

TEST(RecordTableSyncDelete, ViewDependencyBlocksTheDelete) {
  SyncApp t;
  t.Create("posts", {Text("title")});
  ASSERT_TRUE(t.app->ReloadCachedCollections());
  auto view = NewViewCollection("titles");
  view->view.viewQuery = "SELECT id, title FROM posts";
  auto r = t.app->Save(*view);
  ASSERT_TRUE(r) << r.error().message();

  auto posts = t.Stored("posts");
  // The view titles selects from posts, so deleting posts is refused and names the dependent view.
  r = t.app->Delete(*posts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("[posts] failed to delete due to existing view dependency: [titles] "))
      << r.error().message();
  EXPECT_TRUE(t.app->HasTable("posts"));
  EXPECT_TRUE(t.Stored("posts"));

  // Deleting the view itself drops the SQL view.
  r = t.app->Delete(*view);
  // With the view gone, the delete of posts goes through.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(t.app->HasTable("titles"));
  r = t.app->Delete(*posts);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(t.app->HasTable("posts"));
}

// ---------------------------------------------------------------- truncate

TEST(TruncateCollection, DeletesEveryRecordThroughThePipeline) {
  SyncApp t;
  auto c = t.Create("demo", {Text("a")});
  // A recursive CTE inserts 1201 rows with ids "r" plus a 14-digit zero-padded number; i = 7 gives
  // "r00000000000007".
  t.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
      "INSERT INTO demo (id, a) SELECT printf('r%014d', i), 'x' FROM n");
  std::atomic<int> deleted{0};
  t.app->OnRecordDelete().BindFunc([&](RecordEvent& e) -> Result<> {
    ++deleted;
    return e.Next();
  });

  auto r = t.app->TruncateCollection(*c);
  ASSERT_TRUE(r) << r.error().message();
  // Every record goes through the delete pipeline, so the handler runs once for each of the 1201
  // rows.
  EXPECT_EQ(deleted.load(), 1201);
  EXPECT_EQ(t.Strings("SELECT count(*) FROM demo"), (Sorted{"0"}));

  auto view = NewViewCollection("v");
  // A view collection stores no rows of its own, so truncating it is refused.
  r = t.app->TruncateCollection(*view);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "view collections cannot be truncated since they don't store their own records");
}

TEST(TruncateCollection, StopsWhenAHookKeepsARecord) {
  SyncApp t;
  auto c = t.Create("demo", {});
  t.Exec("INSERT INTO demo (id) VALUES ('r1'), ('r2')");
  // Returning Ok() without e.Next() keeps r2, which makes the truncation fail.
  t.app->OnRecordDelete().BindFunc([](RecordEvent& e) -> Result<> {
    if (e.record->id == "r2") return Ok();  // silently keeps it
    return e.Next();
  });
  auto r = t.app->TruncateCollection(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(t.Strings("SELECT id FROM demo"), (Sorted{"r1", "r2"})) << "the whole truncation is rolled back";
}

// ---------------------------------------------------------------- import

TEST(ImportCollections, DeleteMissingNeverRemovesSystemCollections) {
  SyncApp t;
  auto sys = t.Create("sys", {Text("note")});
  sys->system = true;
  ASSERT_TRUE(t.app->SaveNoValidate(*sys));
  auto keep = t.Create("keep", {Text("a"), Text("b")});
  t.Create("dropme", {});
  t.Exec("INSERT INTO keep (id, a, b) VALUES ('r1', 'x', 'y')");

  // The import deletes missing collections: dropme goes and fresh is created. keep is matched by
  // name and keeps its id; its field b is dropped, c is added and the data in a survives. The
  // system collection sys is not removed.
  auto r = t.app->ImportCollectionsByMarshaledJSON(
      R"([{"name": "keep", "fields": [{"name": "a", "type": "text"}, {"name": "c", "type": "text"}]},
          {"name": "fresh", "type": "base"}])",
      true);
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_FALSE(t.Stored("dropme"));
  EXPECT_FALSE(t.app->HasTable("dropme"));
  EXPECT_TRUE(t.Stored("sys"));
  EXPECT_TRUE(t.app->HasTable("sys"));
  ASSERT_TRUE(t.Stored("fresh"));
  auto stored = t.Stored("keep");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->id, keep->id);
  // The id system field was not in the document: it is put back.
  EXPECT_EQ(stored->fields.FieldNames(), (std::vector<std::string>{"a", "c", "id"}));
  EXPECT_EQ(t.Columns("keep"), (Sorted{"a", "c", "id"}));
  EXPECT_EQ(t.Strings("SELECT a FROM keep"), (Sorted{"x"}));
}

TEST(ImportCollections, WithoutDeleteMissingStoredFieldsStay) {
  SyncApp t;
  auto keep = t.Create("keep", {Text("a"), Text("b")});
  t.Create("other", {});

  // Matched by id, the collection is renamed to "kept". The imported fields come first, then the
  // stored ones not in the document, so nothing is dropped without deleteMissing.
  auto r = t.app->ImportCollectionsByMarshaledJSON(
      R"([{"id": ")" + keep->id + R"(", "name": "kept", "fields": [{"name": "c", "type": "text"}]}])", false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(t.Stored("other"));
  auto stored = t.Stored(keep->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "kept");
  EXPECT_EQ(stored->fields.FieldNames(), (std::vector<std::string>{"c", "id", "a", "b"}));
  EXPECT_EQ(t.Columns("kept"), (Sorted{"a", "b", "c", "id"}));
}

TEST(ImportCollections, OneInvalidCollectionRollsEverythingBack) {
  SyncApp t;
  t.Create("dropme", {});

  // One invalid collection makes the whole import fail: dropme is not deleted and good is not
  // created.
  auto r = t.app->ImportCollectionsByMarshaledJSON(
      R"([{"name": "good", "type": "base"}, {"id": "bad_one", "name": "bad name", "type": "base"}])", true);
  ASSERT_FALSE(r);
  auto* errs = r.error().payload<validation::Errors>();
  ASSERT_TRUE(errs) << r.error().message();
  auto* entry = errs->Get("collections");
  ASSERT_TRUE(entry && entry->field());
  EXPECT_EQ(entry->field()->code, "validation_collections_import_failure");
  const std::string& msg = entry->field()->message;
  // The message names the failing collection and its id, followed by its validation errors as
  // indented JSON.
  EXPECT_TRUE(msg.starts_with("Data validations failed for collection \"bad name\" (bad_one):\n{\n  \"")) << msg;
  EXPECT_NE(msg.find("\n  \"name\": {"), std::string::npos) << msg;

  EXPECT_TRUE(t.Stored("dropme"));
  EXPECT_TRUE(t.app->HasTable("dropme"));
  EXPECT_FALSE(t.Stored("good"));
  EXPECT_FALSE(t.app->HasTable("good"));

  // An empty list is refused before anything is imported.
  r = t.app->ImportCollections({}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no collections to import");
}

}  // namespace
