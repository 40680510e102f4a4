// Access rules and record filters against a real data folder: every rule is
// checked record by record (CanAccessRecord) and as a list query, and both
// must select the same records; what non-superusers may not filter by; the
// finders by filter; rules checked when a collection is saved.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "rules_fixture.h"
#include "tw/core/record_field_resolver.h"
#include "tw/tools/search/filter.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/json.h"

using namespace tw;
using namespace tw::core;
using tw::testing::BlogApp;

namespace {

struct RulesApp : BlogApp {
  // Ids of the records of `c` that `filter` selects, listed as the records
  // API does (the resolver's joins and list-rule conditions applied).
  Result<std::vector<std::string>> List(const CollectionPtr& c, std::string_view filter, const RequestInfo* info,
                                        bool allowHidden) {
    RecordFieldResolver resolver(*app, c, info, allowHidden);
    auto q = app->RecordQuery(c);
    auto expr = search::BuildExpr(filter, resolver);
    if (!expr) return Fail(expr.error());
    q.AndWhere(*expr);
    if (auto r = resolver.UpdateQuery(q); !r) return Fail(r.error());
    auto records = app->LoadRecords(c, q);
    if (!records) return Fail(records.error());
    std::vector<std::string> ids;
    for (const auto& r : *records) ids.push_back(r->id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static std::vector<std::string> Ids(const std::vector<RecordPtr>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r->id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

enum class Who { Guest, Alice, Bob, Superuser };

TEST(Rules, RecordAccessAndListsAgree) {
  RulesApp t;
  struct Case {
    Rule rule;
    Who who;
    std::vector<RecordPtr> expected;  // posts that pass
    boost::json::object body = {};
    std::map<std::string, std::string> query = {};
  };
  const auto p1 = t.post1, p2 = t.post2, p3 = t.post3;
  const std::vector<Case> cases = {
      // Absent rule: superusers only; empty rule: everybody.
      {std::nullopt, Who::Guest, {}},
      {std::nullopt, Who::Alice, {}},
      {std::nullopt, Who::Superuser, {p1, p2, p3}},
      {"", Who::Guest, {p1, p2, p3}},
      // Own records and sign-in.
      {"author = @request.auth.id", Who::Alice, {p1}},
      {"author = @request.auth.id", Who::Bob, {p2}},
      {"author = @request.auth.id", Who::Guest, {p3}},  // the guest's absent id equals the empty author
      {"@request.auth.id != '' && author = @request.auth.id", Who::Guest, {}},
      {"@request.auth.id = ''", Who::Guest, {p1, p2, p3}},
      {"@request.auth.name = 'Alice'", Who::Alice, {p1, p2, p3}},
      {"@request.auth.name = 'Alice'", Who::Bob, {}},
      {"author.email = @request.auth.email", Who::Bob, {p2}},
      {"false", Who::Superuser, {p1, p2, p3}},
      // Own columns.
      {"views > 5 && title ~ 'ell'", Who::Guest, {p1}},
      {"title:lower = 'hello' || views = 0", Who::Guest, {p1, p3}},
      {"data.a.0.b = 1", Who::Guest, {p1}},
      // Relations: single, multiple (any vs. every), :each, :length.
      {"author.name = 'Bob'", Who::Guest, {p2}},
      {"tags.name ?= 'b'", Who::Guest, {p1}},
      {"tags.name = 'a'", Who::Guest, {p2}},
      {"tags:length = 2", Who::Guest, {p1}},
      {"tags:length = 0", Who::Guest, {p3}},
      {fmt::format("tags:each ?= '{}'", t.tagB->id), Who::Guest, {p1}},
      {fmt::format("tags:each = '{}'", t.tagA->id), Who::Guest, {p2}},
      // Back-relations: every comment vs. any comment.
      {"comments_via_post.likes > 10", Who::Guest, {p1}},
      {"comments_via_post.likes ?> 15", Who::Guest, {p1}},
      {"comments_via_post.likes ?< 5", Who::Guest, {p2}},
      // @collection joins with aliases; two aliases are two joins.
      {"@collection.comments:c.post ?= id && @collection.comments:c.author ?= @request.auth.id", Who::Alice, {p1}},
      {"@collection.comments:c.post ?= id && @collection.comments:c.author ?= @request.auth.id", Who::Bob, {p1, p2}},
      {"@collection.comments:a.likes ?= 2 && @collection.comments:b.likes ?= 20", Who::Guest, {p1, p2, p3}},
      {"@collection.users:u.name ?= 'Nobody'", Who::Guest, {}},
      // Request query and body.
      {"@request.query.page = '2'", Who::Guest, {p1, p2, p3}, {}, {{"page", "2"}}},
      {"@request.query.page = '2'", Who::Guest, {}},
      {"@request.query.missing:isset = false", Who::Guest, {p1, p2, p3}},
      {"@request.body.title:isset = true", Who::Guest, {p1, p2, p3}, {{"title", "x"}}},
      {"@request.body.title:isset = true", Who::Guest, {}},
      {"@request.body.views > 4", Who::Guest, {p1, p2, p3}, {{"views", "5"}}},
      {"@request.body.views > views", Who::Guest, {p2, p3}, {{"views", "5"}}},
      {"@request.body.title:changed = true", Who::Guest, {p2, p3}, {{"title", "Hello"}}},
      {"@request.body.title:changed = false", Who::Guest, {p1, p2, p3}},
      {"@request.body.tags:length > 1", Who::Guest, {p1, p2, p3}, {{"tags", boost::json::array{"x", "y"}}}},
      {"@request.body.title:lower = 'abc'", Who::Guest, {p1, p2, p3}, {{"title", "ABC"}}},
      {"@request.body.author.name = 'Bob'", Who::Guest, {p1, p2, p3}, {{"author", t.bob->id}}},
      {"@request.body.author.name = 'Bob'", Who::Guest, {}, {{"author", t.alice->id}}},
      {"@request.body.tags:each ?= 'y'", Who::Guest, {p1, p2, p3}, {{"tags", boost::json::array{"x", "y"}}}},
      {"@request.body.tags:each = 'y'", Who::Guest, {}, {{"tags", boost::json::array{"x", "y"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule ? *c.rule : "null rule");
    RequestInfo info = c.who == Who::Superuser ? BlogApp::SuperuserRequest()
                       : c.who == Who::Alice   ? BlogApp::Request(t.alice)
                       : c.who == Who::Bob     ? BlogApp::Request(t.bob)
                                               : BlogApp::Request();
    info.body = c.body;
    info.query = c.query;
    std::vector<RecordPtr> passed;
    for (const auto& p : {p1, p2, p3}) {
      auto ok = t.app->CanAccessRecord(*p, &info, c.rule);
      ASSERT_TRUE(ok) << ok.error().message();
      if (*ok) passed.push_back(p);
    }
    EXPECT_EQ(RulesApp::Ids(passed), RulesApp::Ids(c.expected));
    if (!c.rule || c.rule->empty() || c.who == Who::Superuser) continue;
    auto listed = t.List(t.posts, *c.rule, &info, true);
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, RulesApp::Ids(c.expected));
  }
}

TEST(Rules, WhatNonSuperusersCannotFilterBy) {
  RulesApp t;
  RequestInfo alice = BlogApp::Request(t.alice), bob = BlogApp::Request(t.bob);
  struct Case {
    CollectionPtr collection;
    std::string filter;
    const RequestInfo* info;
    bool allowHidden;
    std::vector<RecordPtr> expected;
    std::string error;  // a part of the error text when the filter must fail
  };
  const std::vector<Case> cases = {
      // Probing a hidden field by filter.
      {t.posts, "note = 'private'", &alice, false, {}, R"(non-filterable field "note")"},
      {t.posts, "note = 'private'", &alice, true, {t.post1}, ""},
      {t.posts, "note ~ 'priv'", &alice, false, {}, R"(non-filterable field "note")"},
      // Relations to a collection without a list rule.
      {t.posts, "secret.code = 'x'", &alice, false, {},
       R"("secrets" fields can be accessed only when allowHiddenFields is enabled or by superusers)"},
      // A joined collection's list rule limits the joined records: comments
      // are listed to their authors only.
      {t.posts, "comments_via_post.likes ?> 15", &alice, false, {t.post1}, ""},
      {t.posts, "comments_via_post.likes ?> 15", &bob, false, {}, ""},
      {t.posts, "comments_via_post.message ?= 'ok'", &bob, false, {t.post1}, ""},
      {t.posts, "comments_via_post.message ?= 'ok'", &alice, false, {}, ""},
      {t.posts, "comments_via_post.id = ''", &alice, false, {t.post3}, ""},
      // E-mails only match when their owners made them visible.
      {t.users, "email = 'bob@example.com'", &alice, false, {}, ""},
      {t.users, "email = 'alice@example.com'", &bob, false, {t.alice}, ""},
      {t.users, "email = 'bob@example.com'", &alice, true, {t.bob}, ""},
      {t.posts, "author.email ~ 'example.com'", &alice, false, {t.post1}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto listed = t.List(c.collection, c.filter, c.info, c.allowHidden);
    if (!c.error.empty()) {
      ASSERT_FALSE(listed);
      EXPECT_NE(listed.error().message().find(c.error), std::string::npos) << listed.error().message();
      continue;
    }
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ(*listed, RulesApp::Ids(c.expected));
  }
}

// Filters that need every related value to match only look at the related
// records the caller may list, as the joined rows do: a record hidden by its
// collection's list rule must not decide the result either way.
TEST(Rules, HiddenRelatedRecordsDoNotDecideAllValueFilters) {
  RulesApp t;
  RequestInfo guest = BlogApp::Request(), alice = BlogApp::Request(t.alice), bob = BlogApp::Request(t.bob);
  RequestInfo su = BlogApp::SuperuserRequest();
  const auto p1 = t.post1, p2 = t.post2, p3 = t.post3;
  struct Case {
    std::string filter;
    const RequestInfo* info;
    bool allowHidden;
    std::vector<RecordPtr> expected;
  };
  // Tag "b" (only on post1, beside "a") is hidden from everybody but
  // superusers; the second rule needs joins of its own to tell.
  for (const std::string tagsRule : {"name != 'b'", "posts_via_tags.views ?< 5"}) {
    SCOPED_TRACE(tagsRule);
    t.tags->listRule = tagsRule;
    t.Save(t.tags);
    const std::vector<Case> cases = {
        {"tags.name = 'a'", &guest, false, {p1, p2}},
        {"tags.name = 'a'", &su, true, {p2}},
        {"tags.name != 'b'", &guest, false, {p1, p2, p3}},
        {"tags.name != 'b'", &su, true, {p2, p3}},
        {"tags.name ?= 'a'", &guest, false, {p1, p2}},
        {"tags.name ?= 'b'", &guest, false, {}},
        {"tags.name ?= 'b'", &su, true, {p1}},
        {"tags.name = ''", &guest, false, {p3}},  // an empty relation still matches ''
        {"tags.name = ''", &su, true, {p3}},
        // Comments are listed to their authors only.
        {"comments_via_post.likes > 15", &alice, false, {p1}},
        {"comments_via_post.likes > 15", &su, true, {}},
        {"comments_via_post.likes < 15", &bob, false, {p1, p2}},
        {"comments_via_post.likes < 15", &su, true, {p2}},
        {"comments_via_post.likes ?> 15", &bob, false, {}},
        {"comments_via_post.likes ?> 15", &su, true, {p1}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.filter);
      auto listed = t.List(t.posts, c.filter, c.info, c.allowHidden);
      ASSERT_TRUE(listed) << listed.error().message();
      EXPECT_EQ(*listed, RulesApp::Ids(c.expected));
    }
  }
}

TEST(Rules, FindRecordsByFilter) {
  RulesApp t;
  struct Case {
    std::string filter, sort;
    int64_t limit, offset;
    std::vector<boost::json::object> params;
    std::vector<std::string> titles;  // in order
  };
  const std::vector<Case> cases = {
      {"", "title", 0, 0, {}, {"Empty", "Hello", "World"}},
      {"", "-views", 2, 0, {}, {"Hello", "World"}},
      {"", "title", 2, 1, {}, {"Hello", "World"}},
      {"views > {:min}", "-title", 0, 0, {boost::json::object{{"min", 1}}}, {"World", "Hello"}},
      {"title = {:t} || title = {:u}", "title", 0, 0,
       {boost::json::object{{"t", "World"}}, boost::json::object{{"u", "Empty"}}}, {"Empty", "World"}},
      {"note = 'private'", "", 0, 0, {}, {"Hello"}},  // hidden fields are allowed here
      {"author.name = 'Alice'", "author.name,-title", 0, 0, {}, {"Hello"}},
      {"tags.name ?= 'a'", "@rowid", 0, 0, {}, {"Hello", "World"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter + " / " + c.sort);
    auto found = t.app->FindRecordsByFilter(t.posts, c.filter, c.sort, c.limit, c.offset, c.params);
    ASSERT_TRUE(found) << found.error().message();
    std::vector<std::string> titles;
    for (const auto& r : *found) titles.push_back(r->GetString("title"));
    EXPECT_EQ(titles, c.titles);
  }

  auto bad = t.app->FindRecordsByFilter("posts", "title ==");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid filter expression: ")) << bad.error().message();
  auto badSort = t.app->FindRecordsByFilter("posts", "", "@request.query.x");
  ASSERT_FALSE(badSort);
  EXPECT_EQ(badSort.error().message(), R"(invalid sort field "@request.query.x")");

  auto first = t.app->FindFirstRecordByFilter("posts", "views >= 3", {});
  ASSERT_TRUE(first) << first.error().message();
  auto none = t.app->FindFirstRecordByFilter("posts", "title = 'nope'");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(db::ErrNoRows()));
}

// The code and message of the validation error under `key` ("" if none).
std::pair<std::string, std::string> RuleError(const Error& err, const std::string& key) {
  auto* errs = err.payload<validation::Errors>();
  if (!errs) return {};
  auto j = validation::ToJSON(*errs);
  if (!j.is_object() || !j.as_object().contains(key)) return {};
  const auto& e = j.as_object().at(key).as_object();
  return {std::string(e.at("code").as_string()), std::string(e.at("message").as_string())};
}

TEST(Rules, RulesAreCheckedOnSave) {
  RulesApp t;
  struct Case {
    std::string rule;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"author = @request.auth.id && @request.auth.name != ''", true},
      {"comments_via_post.likes > 1 && @collection.users:u.id ?= author", true},
      {"@request.body.title:changed = false && @request.query.x = 1", true},
      {"note = 'x'", true},  // hidden fields are allowed in rules
      {"missing = 1", false},
      {"title ==", false},
      {"title:upper = 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    auto posts = t.posts->Clone();
    posts->viewRule = c.rule;
    auto r = t.app->Validate(*posts);
    if (c.valid) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    auto [code, message] = RuleError(r.error(), "viewRule");
    EXPECT_EQ(code, "validation_invalid_rule");
    EXPECT_TRUE(message.starts_with("Invalid rule. Raw error: ")) << message;
  }

  // Rules see the collection as it is being saved, not as it is stored.
  auto chain = NewBaseCollection("chain");
  chain->fields.Add(tw::testing::TextField("name"));
  t.Save(chain);
  chain->fields.Add(tw::testing::RelationField("parent", chain->id, 1));
  chain->listRule = "parent.name != '' && chain_via_parent.name ?= 'x'";
  auto saved = t.app->Save(*chain);
  EXPECT_TRUE(saved) << saved.error().message();

  // Auth collections: the auth and manage rules are checked too.
  auto users = t.users->Clone();
  users->auth.manageRule = "nope = 1";
  auto r = t.app->Validate(*users);
  ASSERT_FALSE(r);
  EXPECT_EQ(RuleError(r.error(), "manageRule").first, "validation_invalid_rule");
}

}  // namespace
