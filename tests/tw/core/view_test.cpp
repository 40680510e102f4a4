// View collections over real tables: the fields derived from a query, the
// refusal of anything but one read-only SELECT, test runs and saves.
#include <gtest/gtest.h>

#include <filesystem>

#include <boost/json.hpp>

#include "test_app.h"
#include "tw/core/field_bool.h"
#include "tw/core/field_file.h"
#include "tw/core/field_number.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

// Builds a field of type F with only its name set. The caller sets anything else on the returned
// pointer, such as collectionId or maxSelect, before adding it to a collection.
template <class F>
std::shared_ptr<F> Make(std::string name) {
  auto f = std::make_shared<F>();
  f->SetName(std::move(name));
  return f;
}

// Three linked collections for the view tests. posts.author relates to users with maxSelect 1, and
// comments.post relates to posts, so a view column taken from them can be traced back to a
// relation field.
struct ViewApp : TestApp {
  CollectionPtr users, posts, comments;

  ViewApp() {
    // Each collection is saved before the next one is built, because the next one's relation field
    // copies the previous one's id.
    users = NewAuthCollection("users");
    users->fields.Add(Make<TextField>("name"));
    Save(*users);

    posts = NewBaseCollection("posts");
    auto author = Make<RelationField>("author");
    author->collectionId = users->id;
    author->maxSelect = 1;
    posts->fields.Add({Make<TextField>("title"), author, Make<NumberField>("views"), Make<NumberField>("ratio"),
                       Make<BoolField>("flag"), Make<NumberField>("n")});
    Save(*posts);

    comments = NewBaseCollection("comments");
    auto post = Make<RelationField>("post");
    post->collectionId = posts->id;
    comments->fields.Add({post, Make<NumberField>("score")});
    Save(*comments);

    // Two posts, p1 and p2. Count("posts") == 2 at the end of a test shows that a refused query
    // deleted nothing.
    Exec("INSERT INTO posts (id, title) VALUES ('p1', 'one'), ('p2', 'two')");
  }

  // ASSERT_* in a void helper only returns from the helper, so a failed save is reported but the
  // test goes on. The cached collections are reloaded after every save.
  void Save(Collection& c) {
    auto r = app->Save(c);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    ASSERT_TRUE(app->ReloadCachedCollections());
  }

  void Exec(const std::string& sql) {
    auto r = app->NonconcurrentDB().NewQuery(sql).Execute();
    ASSERT_TRUE(r) << r.error().message();
  }

  // Returns -1 when the query fails, for example when the table does not exist. No expected count
  // in these tests is -1.
  int64_t Count(const std::string& table) {
    auto r = app->DB().NewQuery("SELECT count(*) FROM " + table).Scalar();
    return r ? r->AsInt() : -1;
  }
};

// Returns an empty object for a null field. operator[] on the result then yields null for a
// missing key instead of dereferencing null.
boost::json::object Settings(const FieldPtr& f) { return f ? f->ToJSON() : boost::json::object(); }

TEST(ViewFields, CopiesTheAuthCollectionField) {
  ViewApp t;
  auto fields = t.app->CreateViewFields("select id, name from users");
  ASSERT_TRUE(fields) << fields.error().message();
  ASSERT_EQ(fields->FieldNames(), (std::vector<std::string>{"id", "name"}));

  auto id = std::dynamic_pointer_cast<TextField>(fields->GetByName("id"));
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->primaryKey);
  EXPECT_TRUE(id->GetSystem());
  EXPECT_TRUE(id->required);
  EXPECT_EQ(id->pattern, "^[a-z0-9]+$");

  auto name = fields->GetByName("name");
  ASSERT_TRUE(std::dynamic_pointer_cast<TextField>(name));
  // The copied field gets a fresh id: "_clone_" (7 characters) plus 4 more, 11 in all. It differs
  // from the users field's id, so the view does not share the source field.
  EXPECT_TRUE(name->GetId().starts_with("_clone_")) << name->GetId();
  EXPECT_EQ(name->GetId().size(), 11u);
  EXPECT_NE(name->GetId(), t.users->fields.GetByName("name")->GetId());
}

// Both queries name no explicit id column. The wildcard `u.*` is refused with its own message even
// though it would bring id along.
TEST(ViewFields, MissingIdColumnGivesTheRowNumberHint) {
  ViewApp t;
  auto fields = t.app->CreateViewFields("select name from users");
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().message(),
            "missing required id column (you can use `(ROW_NUMBER() OVER()) as id` if you don't have one)");

  fields = t.app->CreateViewFields("select u.* from users u");
  ASSERT_FALSE(fields);
  EXPECT_EQ(fields.error().message(),
            "wildcard columns (*) are not supported - manually type the collection field names you want the view "
            "query to have");
}

TEST(ViewFields, JoinsAggregatesAndCasts) {
  ViewApp t;
  auto fields = t.app->CreateViewFields(R"(
    SELECT p.id, p.title AS heading, u.id AS author, count(c.id) AS comments, total(c.score) AS score,
      cast(p.views as int) AS views_int, CAST(p.ratio AS REAL) r, cast(p.flag as boolean) b, cast(p.n as text) t,
      (p.title || '!') AS shout, u.name, c.post
    FROM posts p
    LEFT JOIN users u ON u.id = p.author
    LEFT OUTER JOIN comments AS c ON c.post = p.id
    -- one row per post
    GROUP BY p.id;
  )");
  ASSERT_TRUE(fields) << fields.error().message();
  ASSERT_EQ(fields->FieldNames(), (std::vector<std::string>{"id", "heading", "author", "comments", "score", "views_int",
                                                            "r", "b", "t", "shout", "name", "post"}));

  // A row with a null key checks only the field type. A row with a key also compares that setting
  // from the field's JSON.
  struct Want {
    const char* name;
    const char* type;
    const char* key;  // a setting to check, or nullptr
    boost::json::value value;
  };
  // Derived types: count() and a cast to int give an integer-only number, total() and a cast to
  // real give a plain number, and a cast to boolean gives bool. A computed expression ("shout")
  // falls back to json with maxSize 1. u.id, aliased as author, becomes a single relation to
  // users.
  const Want wants[] = {
      {"heading", "text", nullptr, nullptr},
      {"author", "relation", "collectionId", boost::json::value(t.users->id)},
      {"author", "relation", "maxSelect", 1},
      {"comments", "number", "onlyInt", true},
      {"score", "number", "onlyInt", false},
      {"views_int", "number", "onlyInt", true},
      {"r", "number", "onlyInt", false},
      {"b", "bool", nullptr, nullptr},
      {"t", "text", nullptr, nullptr},
      {"shout", "json", "maxSize", 1},
      {"name", "text", nullptr, nullptr},
      {"post", "relation", "collectionId", boost::json::value(t.posts->id)},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.name);
    auto f = fields->GetByName(w.name);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Type(), w.type);
    if (w.key) {
      EXPECT_EQ(Settings(f)[w.key], w.value);
    }
  }
  // heading and post are copies of source fields, so their ids start with "_clone_". t comes from
  // a cast to text, a newly made field, so its id does not.
  EXPECT_TRUE(fields->GetByName("heading")->GetId().starts_with("_clone_"));
  EXPECT_TRUE(fields->GetByName("post")->GetId().starts_with("_clone_"));
  EXPECT_FALSE(fields->GetByName("t")->GetId().starts_with("_clone_"));
}

// SaveView and CreateViewFields must refuse each query with the same message. An empty expected
// message marks a query that is accepted.
TEST(Views, OnlyOneReadOnlySelectIsAccepted) {
  ViewApp t;
  const std::string notRead = "the view query must be a single read-only SELECT statement";
  // The semicolon in 'a;b' is inside a literal and does not start a second statement. A stray ")"
  // before a semicolon still counts as two statements. Comments around a SELECT are allowed.
  const std::pair<const char*, std::string> cases[] = {
      {"select id from posts; delete from posts", "multiple statements are not supported"},
      {"select id from posts) ; drop table posts --", "multiple statements are not supported"},
      {"select 'a;b' as id", ""},
      {"delete from posts", notRead},
      {"insert into posts (id) values ('zzzzzzzzzzzzzzz')", notRead},
      {"update posts set title = 'x'", notRead},
      {"with x as (select 1) delete from posts", notRead},
      {"attach database 'attached.db' as att", notRead},
      {"pragma table_info(posts)", notRead},
      {"create table created (a)", notRead},
      {"drop table posts", notRead},
      {"explain select id from posts", notRead},
      {"/* comment */ select id from posts -- trailing comment", ""},
  };
  for (const auto& [query, want] : cases) {
    SCOPED_TRACE(query);
    // An accepted view is deleted right away so the next case can reuse the name "v".
    auto r = t.app->SaveView("v", query);
    if (want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
      EXPECT_TRUE(t.app->HasTable("v"));
      ASSERT_TRUE(t.app->DeleteView("v"));
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), want);
    EXPECT_FALSE(t.app->HasTable("v"));
    auto fields = t.app->CreateViewFields(query);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().message(), want);
  }
  // Checks that no refused query ran: posts keeps its 2 rows, no "created" table exists, and no
  // attached.db appears in the data folder or the working directory.
  EXPECT_EQ(t.Count("posts"), 2);
  EXPECT_FALSE(t.app->HasTable("created"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(t.app->DataDir()) / "attached.db"));
  EXPECT_FALSE(std::filesystem::exists("attached.db"));
}

TEST(Views, DryRunReturnsFieldsAndSample) {
  ViewApp t;
  // The limit is 10 and posts has 2 rows, so the sample holds both. The ROW_NUMBER id of the first
  // row comes back as the string "1".
  auto r = t.app->DryRunView("select (ROW_NUMBER() OVER()) as id, title from posts", 10);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->fields.FieldNames(), (std::vector<std::string>{"id", "title"}));
  ASSERT_EQ(r->sample.size(), 2u);
  EXPECT_EQ(r->sample[0]->id, "1");
  EXPECT_EQ(r->sample[0]->GetString("title"), "one");

  // Both failures come from checking the sampled rows. Two rows with id 'same' are not unique, and
  // '' is an empty id.
  const std::pair<const char*, const char*> failures[] = {
      {"select 'same' as id from posts", "the query could return records with non-unique ids"},
      {"select '' as id, title from posts", "the query could return records with empty or invalid ids"},
  };
  for (const auto& [query, want] : failures) {
    auto d = t.app->DryRunView(query, 10);
    ASSERT_FALSE(d) << query;
    EXPECT_EQ(d.error().message(), want);
  }
}

TEST(Views, SavingAViewCollectionBuildsAndRebuildsItsView) {
  ViewApp t;
  auto view = NewViewCollection("post_titles");
  view->view.viewQuery = "select (ROW_NUMBER() OVER()) as id, p.title from posts p;";
  auto r = t.app->Save(*view);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(view->fields.FieldNames(), (std::vector<std::string>{"id", "title"}));
  // ROW_NUMBER yields integers, yet the built view reports a single distinct type, text, for id.
  auto types = t.app->DB().NewQuery("SELECT DISTINCT typeof(id) FROM post_titles").Column();
  ASSERT_TRUE(types) << types.error().message();
  ASSERT_EQ(types->size(), 1u);
  EXPECT_EQ((*types)[0].AsText(), "text") << "the row number is cast to text";

  // Renaming and changing the query in one save drops the old view and builds the new one. The
  // fields are derived again from the new query.
  view->name = "titles";
  view->view.viewQuery = "select id, title, views from posts";
  r = t.app->Save(*view);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(t.app->HasTable("post_titles"));
  EXPECT_EQ(t.Count("titles"), 2);
  EXPECT_EQ(view->fields.FieldNames(), (std::vector<std::string>{"id", "title", "views"}));

  // A changed source field reaches the view collection.
  std::dynamic_pointer_cast<TextField>(t.posts->fields.GetByName("title"))->max = 10;
  // The collection is read back from the store rather than from the local view object, so the
  // changed max must have been propagated to the view by the save of posts.
  t.Save(*t.posts);
  auto stored = t.app->FindCollectionByNameOrId("titles");
  ASSERT_TRUE(stored);
  auto title = std::dynamic_pointer_cast<TextField>((*stored)->fields.GetByName("title"));
  ASSERT_TRUE(title);
  EXPECT_EQ(title->max, 10);
}

// A writing query on a view collection fails as a validation error on viewQuery with code
// validation_invalid_view_query, not as a plain error. The DELETE never runs and no view is
// created.
TEST(Views, ViewCollectionWithAWritingQueryFailsValidation) {
  ViewApp t;
  auto view = NewViewCollection("bad");
  view->view.viewQuery = "delete from posts";
  auto r = t.app->Save(*view);
  ASSERT_FALSE(r);
  auto* errs = r.error().payload<validation::Errors>();
  ASSERT_TRUE(errs) << r.error().message();
  auto* e = errs->Get("viewQuery");
  ASSERT_TRUE(e && e->field()) << r.error().message();
  EXPECT_EQ(e->field()->code, "validation_invalid_view_query");
  EXPECT_EQ(t.Count("posts"), 2);
  EXPECT_FALSE(t.app->HasTable("bad"));
}

TEST(Views, FindRecordByViewFileFollowsColumnsBackThroughNestedViews) {
  ViewApp t;
  auto docs = NewBaseCollection("docs");
  auto single = Make<FileField>("doc");
  auto multi = Make<FileField>("files");
  multi->maxSelect = 5;
  docs->fields.Add({single, multi});
  t.Save(*docs);
  // d1 has a.txt as its single file and two files in the list. d2 has x.txt and an empty list.
  t.Exec(R"(INSERT INTO docs (id, doc, files) VALUES ('d1', 'a.txt', '["b.txt","c.txt"]'), ('d2', 'x.txt', '[]'))");

  auto v1 = NewViewCollection("v1");
  v1->view.viewQuery = "SELECT id, doc, files FROM docs";
  t.Save(*v1);
  auto v2 = NewViewCollection("v2");
  // v2 renames the columns of v1, so a lookup must map d2 to doc and f2 to files through both
  // views back to docs.
  v2->view.viewQuery = "SELECT id, doc AS d2, files AS f2 FROM v1";
  t.Save(*v2);

  struct Case {
    const char* view;
    const char* column;
    const char* file;
    const char* wantId;     // or empty when an error is expected
    const char* wantError;  // substring
  };
  // b.txt is only in d1's files, so looking it up through v1.doc finds no row; the file is matched
  // only in the column asked. id is not a file field, and docs is not a view.
  for (const auto& c : std::vector<Case>{
           {"v1", "doc", "a.txt", "d1", ""},
           {"v1", "files", "c.txt", "d1", ""},
           {"v2", "d2", "x.txt", "d2", ""},
           {"v2", "f2", "b.txt", "d1", ""},
           {"v1", "doc", "b.txt", "", "no rows"},
           {"v1", "id", "d1", "", "no query file field found"},
           {"docs", "doc", "a.txt", "", "not a view collection"},
       }) {
    auto r = t.app->FindRecordByViewFile(std::string(c.view), c.column, c.file);
    if (*c.wantId) {
      ASSERT_TRUE(r) << c.view << "." << c.column << ": " << r.error().message();
      EXPECT_EQ((*r)->id, c.wantId);
      // The record found belongs to the source collection docs, not to the view queried.
      EXPECT_EQ((*r)->Collection()->name, "docs");
    } else {
      ASSERT_FALSE(r) << c.view << "." << c.column;
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << r.error().message();
    }
  }
}

}  // namespace
