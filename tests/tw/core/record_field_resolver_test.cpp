// The record field resolver on its own: what each identifier resolves to
// (SQL fragment, bound values, joins added to the query, all-values
// sub-query) and the errors of identifiers it refuses.
#include <gtest/gtest.h>

#include <optional>

#include <re2/re2.h>

#include "rules_fixture.h"
#include "tw/core/record_field_resolver.h"

using namespace tw;
using namespace tw::core;
using tw::testing::BlogApp;

namespace {

// Random parameter names become {:?}.
std::string Normalize(std::string s) {
  // Parameter markers "{:name}" get generated names on each build. Turning every marker into
  // "{:?}" lets tests compare SQL text: "LOWER({:abc1})" becomes "LOWER({:?})".
  static const re2::RE2 kParam(R"(\{:[A-Za-z0-9_]+\})");
  re2::RE2::GlobalReplace(&s, kParam, "{:?}");
  return s;
}

// A flattened form of one resolution for comparison. params is the number of values bound by the
// identifier itself; values bound inside joins are not counted.
struct Resolved {
  std::string identifier;
  // Empty when the built query has no LEFT JOIN.
  std::string joins;  // the query after UpdateQuery, from the first JOIN on
  size_t params = 0;
  // True when the resolver produced an all-values sub-query.
  bool multiMatch = false;
  search::NullFallback nullFallback = search::NullFallback::Auto;
};

// A blog app with a request by alice. The query has page=2, and the body has a title, a two-item
// tags list, bob's id as author and views sent as the text "5".
struct ResolverFixture : BlogApp {
  RequestInfo info = Request(alice);

  ResolverFixture() {
    info.query = {{"page", "2"}};
    info.body = boost::json::object{{"title", "Hi"}, {"tags", boost::json::array{"x", "y"}},
                                    {"author", bob->id}, {"views", "5"}};
  }

  // Resolves the field against base, then applies the resolver's joins to a fresh record query and
  // cuts the built SQL at the first join. An error from either step is returned as is.
  Result<Resolved> Run(const CollectionPtr& base, std::string_view field, bool allowHidden = true) {
    RecordFieldResolver resolver(*app, base, &info, allowHidden);
    auto r = resolver.Resolve(field);
    if (!r) return Fail(r.error());
    auto q = app->RecordQuery(base);
    if (auto u = resolver.UpdateQuery(q); !u) return Fail(u.error());
    std::string sql = q.Build().sql();
    // The match includes the leading space; substr(join + 1) drops it, so joins starts with "LEFT
    // JOIN".
    auto join = sql.find(" LEFT JOIN");
    Resolved out{Normalize(r->identifier), join == std::string::npos ? "" : Normalize(sql.substr(join + 1)),
                 r->params.size(), r->multiMatchSubQuery != nullptr, r->nullFallback};
    // A query that got any join is expected to be built as SELECT DISTINCT.
    if (!out.joins.empty()) {
      EXPECT_TRUE(sql.starts_with("SELECT DISTINCT")) << sql;
    }
    return out;
  }
};

// The json_each source the resolver emits for a column: a value that is valid JSON and an array is
// walked as is, and any other value is wrapped in a one-element array. For "posts.tags" every
// [[col]] becomes [[posts.tags]].
std::string JsonEach(const std::string& col) {
  return "json_each(CASE WHEN iif(json_valid([[" + col + "]]), json_type([[" + col + "]])='array', FALSE) THEN [[" +
         col + "]] ELSE json_array([[" + col + "]]) END)";
}

TEST(RecordFieldResolver, ResolvesIdentifiers) {
  ResolverFixture t;
  struct Case {
    std::string field;
    std::string identifier;
    std::string joins;
    size_t params;
    bool multiMatch;
  };
  // Length of a multi-value column: an empty or NULL value counts as an empty array, and a
  // non-array value counts as a one-element array.
  const std::string lengthExpr =
      "json_array_length(CASE WHEN iif(json_valid([[posts.tags]]), json_type([[posts.tags]])='array', FALSE) THEN "
      "[[posts.tags]] ELSE (CASE WHEN [[posts.tags]] = '' OR [[posts.tags]] IS NULL THEN json_array() ELSE "
      "json_array([[posts.tags]]) END) END)";
  // Each case gives the field, the expected normalized identifier, the joins, the number of values
  // bound by the identifier and whether an all-values sub-query exists. For "@request.auth.name"
  // the identifier binds nothing; the auth id is bound in the join instead.
  const std::vector<Case> cases = {
      // Own columns and modifiers.
      {"title", "[[posts.title]]", "", 0, false},
      {"title:lower", "LOWER([[posts.title]])", "", 0, false},
      {"note", "[[posts.note]]", "", 0, false},
      {"tags:length", lengthExpr, "", 0, false},
      {"tags:each", "[[__je_posts_tags.value]]", "LEFT JOIN " + JsonEach("posts.tags") + " {{__je_posts_tags}}", 0,
       true},
      // A single relation's id needs no join; other fields join once.
      {"author.id", "[[posts.author]]", "", 0, false},
      {"author.name", "[[posts_author.name]]",
       "LEFT JOIN {{users}} {{posts_author}} ON [[posts_author.id]] = [[posts.author]]", 0, false},
      {"tags.name", "[[posts_tags.name]]",
       "LEFT JOIN " + JsonEach("posts.tags") +
           " {{__je_posts_tags}} LEFT JOIN {{tags}} {{posts_tags}} ON [[posts_tags.id]] = [[__je_posts_tags.value]]",
       0, true},
      // JSON paths.
      {"data", "(CASE WHEN json_valid([[posts.data]]) THEN JSON_EXTRACT([[posts.data]], '$') ELSE "
               "JSON_EXTRACT(json_object('tw', [[posts.data]]), '$.tw') END)",
       "", 0, false},
      {"data.a.0.b", "(CASE WHEN json_valid([[posts.data]]) THEN JSON_EXTRACT([[posts.data]], '$.a[0].b') ELSE "
                     "JSON_EXTRACT(json_object('tw', [[posts.data]]), '$.tw.a[0].b') END)",
       "", 0, false},
      // Back-relation without a unique index: several comments per post.
      {"comments_via_post.likes", "[[posts_comments_via_post.likes]]",
       "LEFT JOIN {{comments}} {{posts_comments_via_post}} ON [[posts_comments_via_post.post]] = [[posts.id]]", 0,
       true},
      // @collection with and without an alias.
      {"@collection.users:u.name", "[[__collection_alias_u.name]]", "LEFT JOIN {{users}} {{__collection_alias_u}}",
       0, true},
      {"@collection.tags.name", "[[__collection_tags.name]]", "LEFT JOIN {{tags}} {{__collection_tags}}", 0, true},
      // Request values are bound, never written into the SQL.
      {"@request.context", "{:?}", "", 1, false},
      {"@request.method", "{:?}", "", 1, false},
      {"@request.query.page", "{:?}", "", 1, false},
      {"@request.query.page:isset", "TRUE", "", 0, false},
      {"@request.query.missing:isset", "FALSE", "", 0, false},
      {"@request.query.missing", "NULL", "", 0, false},
      {"@request.headers.x_token", "NULL", "", 0, false},
      {"@request.auth.id", "{:?}", "", 1, false},
      {"@request.auth.email", "{:?}", "", 1, false},
      {"@request.auth.name", "[[__auth_users.name]]", "LEFT JOIN {{users}} {{__auth_users}} ON [[__auth_users.id]] = {:?}",
       0, false},
      {"@request.body.title", "{:?}", "", 1, false},
      {"@request.body.title:isset", "TRUE", "", 0, false},
      {"@request.body.title:lower", "LOWER({:?})", "", 1, false},
      {"@request.body.tags:length", "2", "", 0, false},
      {"@request.body.tags:each", "[[__dataEach_je_tags.value]]", "LEFT JOIN json_each({:?}) {{__dataEach_je_tags}}",
       0, true},
      {"@request.body.author.name", "[[__data_users_author.name]]",
       "LEFT JOIN {{users}} {{__data_users_author}} ON \"__data_users_author\".\"id\"={:?}", 0, false},
      {"@request.body.unknown.x", "NULL", "", 0, false},
  };
  // Run builds a new resolver for each case, so joins added by one case never show up in another.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = t.Run(t.posts, c.field);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->identifier, c.identifier);
    EXPECT_EQ(r->joins, c.joins);
    EXPECT_EQ(r->params, c.params);
    EXPECT_EQ(r->multiMatch, c.multiMatch);
  }
}

TEST(RecordFieldResolver, RequestValueTypes) {
  ResolverFixture t;
  // One resolver serves every case. Each case must bind exactly one value, which is compared as a
  // db::Value, so both type and content must match.
  RecordFieldResolver resolver(*t.app, t.posts, &t.info, true);
  struct Case {
    std::string field;
    db::Value value;
  };
  const std::vector<Case> cases = {
      {"@request.query.page", db::Value("2")},               // text stays text
      {"@request.body.views", db::Value(5.0)},               // text of a number field becomes a number
      {"@request.body.tags", db::Value(R"(["x","y"])")},     // lists as JSON
      {"@request.auth.email", db::Value("bob@example.com")},  // signed in as alice below
      {"@request.auth.emailVisibility", db::Value(false)},
      {"@request.auth.collectionName", db::Value("users")},
  };
  // The resolver holds &t.info, so this change of auth after construction is what the cases
  // resolve. The expected email and emailVisibility values are bob's.
  t.info.auth = t.bob;  // bob keeps his e-mail private; rules still see it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = resolver.Resolve(c.field);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->params.size(), 1u);
    EXPECT_EQ(r->params.begin()->second, c.value);
  }
}

// Request values are walked by key and index; a missing step is an absent
// value, never an error.
TEST(RecordFieldResolver, NestedRequestValues) {
  ResolverFixture t;
  // The body gains meta = {"a": [1, {"b": "x"}]}. "meta.a.1.b" takes index 1 and then key b,
  // giving "x". "meta.a.2" is past the end of the array, so it resolves to NULL.
  t.info.body["meta"] = boost::json::object{{"a", boost::json::array{1, boost::json::object{{"b", "x"}}}}};
  RecordFieldResolver resolver(*t.app, t.posts, &t.info, true);
  struct Case {
    std::string field;
    std::optional<db::Value> value;  // none: NULL
  };
  const std::vector<Case> cases = {
      {"@request.body.meta.a.1.b", db::Value("x")},
      {"@request.body.meta.a.0", db::Value(1)},
      {"@request.body.meta.a", db::Value(R"([1,{"b":"x"}])")},
      {"@request.body.meta.a.2", std::nullopt},
      {"@request.body.meta.z", std::nullopt},
      {"@request.body.nope.z", std::nullopt},
      {"@request.query.page", db::Value("2")},
      {"@request.query.page.x", std::nullopt},
      {"@request.auth.id", db::Value(t.alice->id)},
      {"@request.method", db::Value("GET")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto r = resolver.Resolve(c.field);
    ASSERT_TRUE(r) << r.error().message();
    // A case without a value expects the literal NULL identifier and no bound value.
    if (!c.value) {
      EXPECT_EQ(r->identifier, "NULL");
      continue;
    }
    ASSERT_EQ(r->params.size(), 1u);
    EXPECT_EQ(r->params.begin()->second, *c.value);
  }
  // isset on a nested path that exists resolves to the constant TRUE, not to a bound value.
  auto isset = resolver.Resolve("@request.body.meta.a.1:isset");
  ASSERT_TRUE(isset) << isset.error().message();
  EXPECT_EQ(isset->identifier, "TRUE");
}

TEST(RecordFieldResolver, GuestsAndMissingRequest) {
  ResolverFixture t;
  // A request with no auth record: every auth path resolves to NULL, including one that would need
  // relation joins.
  RequestInfo guest = BlogApp::Request();
  for (const char* field : {"@request.auth.id", "@request.auth.name", "@request.auth.comments_via_author.likes"}) {
    RecordFieldResolver resolver(*t.app, t.posts, &guest, false);
    auto r = resolver.Resolve(field);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->identifier, "NULL") << field;
  }
  // A resolver given no request at all still resolves request paths, to NULL rather than to an
  // error.
  RecordFieldResolver noRequest(*t.app, t.posts, nullptr, true);
  auto r = noRequest.Resolve("@request.query.page");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->identifier, "NULL");
}

TEST(RecordFieldResolver, Errors) {
  ResolverFixture t;
  struct Case {
    std::string field;
    bool allowHidden;
    std::string error;
  };
  // For a relation path with an unknown first segment, such as "x.y", the error names only that
  // segment. Without hidden fields, a hidden field is refused even as the start of a longer path.
  const std::vector<Case> cases = {
      {"missing", true, R"(unknown field "missing")"},
      {"title.x", true, R"(field "title" is not a valid relation)"},
      {"title:upper", true, R"(unknown modifier in "title:upper")"},
      {"a b", true, R"(failed to resolve field "a b")"},
      {"@request.other", true, R"(failed to resolve field "@request.other")"},
      {"x.y", true, R"(failed to resolve field "x")"},
      {"@request.query.page:each", true, "invalid modifier sequence page:each"},
      {"@request.body.title:length", true, R"(field "title" doesn't support multivalue operations)"},
      {"@request.body.title:each", true, R"(field "title" doesn't support multivalue operations)"},
      {"@collection.users:u", true, R"(failed to resolve field "@collection.users:u")"},
      {"@collection.nope.x", true, R"(failed to load collection "nope" from field path "@collection.nope.x")"},
      {"nope_via_post.x", true, R"(failed to load back relation field "nope_via_post" collection)"},
      {"comments_via_nope.x", true, R"(missing back relation field "nope")"},
      {"comments_via_likes.x", true, R"(invalid back relation field "likes")"},
      {"posts_via_author.x", true, R"(invalid collection reference of a back relation field "author")"},
      // Without hidden fields: the hidden note, collections without list rule.
      {"note", false, R"(non-filterable field "note")"},
      {"note.x", false, R"(non-filterable field "note")"},
      {"secret.code", false,
       R"("secrets" fields can be accessed only when allowHiddenFields is enabled or by superusers)"},
      {"@collection.secrets.code", false,
       R"("secrets" fields can be accessed only when allowHiddenFields is enabled or by superusers)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each case builds its own resolver so that it can set its own allowHidden flag.
    RecordFieldResolver resolver(*t.app, t.posts, &t.info, c.allowHidden);
    auto r = resolver.Resolve(c.field);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(RecordFieldResolver, MaxNestedRelations) {
  ResolverFixture t;
  // nodes relates to itself through "next". Six hops before "name" resolve; a seventh exceeds the
  // nesting limit.
  RecordFieldResolver resolver(*t.app, t.nodes, nullptr, true);
  EXPECT_TRUE(resolver.Resolve("next.next.next.next.next.next.name"));
  auto r = resolver.Resolve("next.next.next.next.next.next.next.name");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(max nested relations reached for field "next")");
}

TEST(RecordFieldResolver, AllowedFieldsAndRepeatedJoins) {
  ResolverFixture t;
  RecordFieldResolver resolver(*t.app, t.posts, nullptr, true);
  // The allowed fields are regex patterns: "^title$" admits title only, and after an empty list
  // views resolves again.
  resolver.SetAllowedFields({"^title$"});
  EXPECT_TRUE(resolver.Resolve("title"));
  EXPECT_FALSE(resolver.Resolve("views"));
  resolver.SetAllowedFields({});
  EXPECT_TRUE(resolver.Resolve("views"));

  // The same path twice adds one join.
  ASSERT_TRUE(resolver.Resolve("author.name"));
  // A second path through the same relation reuses the join added for "author.name".
  ASSERT_TRUE(resolver.Resolve("author.email"));
  auto q = t.app->RecordQuery(t.posts);
  ASSERT_TRUE(resolver.UpdateQuery(q));
  std::string sql = q.Build().sql();
  // The first and last match being the same position means exactly one LEFT JOIN is in the query.
  EXPECT_EQ(sql.find("LEFT JOIN"), sql.rfind("LEFT JOIN")) << sql;
}

// The default allowed-field check is hand-written; it must agree with the
// default patterns it stands for.
TEST(RecordFieldResolver, DefaultAllowedFieldsMatchTheirPatterns) {
  ResolverFixture t;
  RecordFieldResolver resolver(*t.app, t.posts, nullptr, false);
  std::vector<std::unique_ptr<re2::RE2>> patterns;
  // Each default pattern is compiled with RE2 so the hand-written check can be compared against
  // it.
  for (const auto& p : resolver.AllowedFields()) patterns.push_back(std::make_unique<re2::RE2>(p));
  // Edge inputs: empty segments, leading and trailing separators, doubled dots, spaces, dashes, a
  // trailing newline, the empty string, near-miss prefixes and non-ASCII input.
  const char* cases[] = {
      "title", "_x", "9", "a.b:c", "a:", "a.", "a..b", ".a", ":a", "a b", "a-b", "a\n", "",
      "@request.context", "@request.contexts", "@request.method", "@request.method.x",
      "@request.auth.id", "@request.auth.", "@request.auth.a.", "@request.auth.a:b", "@request.auth.:a",
      "@request.auth..a", "@request.body.x:isset", "@request.query.q", "@request.headers.x_y",
      "@request.headers.x-y", "@request.other.x", "@request", "@requestx.auth.id",
      "@collection.users.name", "@collection.users:u.name", "@collection.users:u:v.name", "@collection.users",
      "@collection.users.", "@collection.:u.name", "@collection.users:.name", "@collection.users:u.",
      "@collection.a.b.c:each", "@collection.a:b.c.", "@collection.a-b.c", "@x", "@", "\xc3\xa9",
  };
  for (std::string_view f : cases) {
    // A field is expected to pass when any pattern partially matches it, so any anchoring has to
    // come from the patterns themselves.
    bool want = std::any_of(patterns.begin(), patterns.end(), [&](const auto& re) { return re2::RE2::PartialMatch(f, *re); });
    EXPECT_EQ(MatchesDefaultAllowedFields(f), want) << f;
    // A field the patterns reject must also be refused by Resolve.
    if (!want) {
      EXPECT_FALSE(resolver.Resolve(f)) << f;
    }
  }
}

TEST(RecordFieldResolver, UniqueBackRelationIsSingle) {
  ResolverFixture t;
  auto profiles = core::NewBaseCollection("profiles");
  profiles->fields.Add(tw::testing::RelationField("user", t.users->id, 1));
  profiles->listRule = "";
  // The unique index on profiles.user allows at most one profile per user, so the back relation
  // resolves as a single value with no all-values sub-query.
  profiles->indexes = {"CREATE UNIQUE INDEX idx_profiles_user ON profiles (user)"};
  t.Save(profiles);
  auto r = t.Run(t.users, "profiles_via_user.id");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->multiMatch);
  EXPECT_EQ(r->joins, "LEFT JOIN {{profiles}} {{users_profiles_via_user}} ON [[users_profiles_via_user.user]] = [[users.id]]");
}

// For an auth collection, resolving email without hidden fields attaches afterBuild. It wraps the
// built expression so that only rows with emailVisibility = TRUE match; with hidden fields allowed
// there is no wrapper.
TEST(RecordFieldResolver, EmailOfAuthCollectionsWithoutHiddenFields) {
  ResolverFixture t;
  for (bool allowHidden : {true, false}) {
    RecordFieldResolver resolver(*t.app, t.users, nullptr, allowHidden);
    auto r = resolver.Resolve("email");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->afterBuild != nullptr, !allowHidden);
    if (r->afterBuild) {
      db::Params params;
      EXPECT_EQ(r->afterBuild(db::NewExp("[[users.email]] = 'x'"))->Build(params),
                "([[users.email]] = 'x' AND [[users.emailVisibility]] = TRUE)");
    }
  }
}

// The all-values sub-query walks the same path as the main joins, under
// "__mm_" aliases, and selects the same value; without hidden fields the
// list rules of the collections it joins limit its rows too.
TEST(RecordFieldResolver, AllValuesSubqueryMirrorsThePath) {
  ResolverFixture t;
  auto lists = core::NewBaseCollection("lists");
  lists->fields.Add({tw::testing::TextField("name"), tw::testing::RelationField("posts", t.posts->id, 5)});
  lists->listRule = "";
  t.Save(lists);

  // Each sub-query selects its value as multiMatchValue from posts under the alias "__mm_posts"
  // and ties each row to the outer record through equal ids.
  const std::string from = R"( as [[multiMatchValue]] FROM "posts" "__mm_posts" )";
  const std::string where = R"( WHERE "__mm_posts"."id" = "posts"."id")";
  const std::string tagsJoin = "LEFT JOIN " + JsonEach("__mm_posts.tags") +
                               R"( "__mm_posts_tags_je" LEFT JOIN "tags" "__mm_posts_tags" ON [[__mm_posts_tags.id]] = )"
                               "[[__mm_posts_tags_je.value]]";
  const std::string commentsJoin =
      R"(LEFT JOIN "comments" "__mm_posts_comments_via_post" ON [[__mm_posts_comments_via_post.post]] = [[__mm_posts.id]])";
  struct Case {
    std::string field;
    bool allowHidden;
    std::string sub;
  };
  const std::vector<Case> cases = {
      {"tags.name", true, "[[__mm_posts_tags.name]]" + from + tagsJoin + where},
      {"tags.name:lower", true, "LOWER([[__mm_posts_tags.name]])" + from + tagsJoin + where},
      {"tags.id", true, "[[__mm_posts_tags.id]]" + from + tagsJoin + where},
      {"tags:each", true,
       "[[__je___mm_posts_tags.value]]" + from + "LEFT JOIN " + JsonEach("__mm_posts.tags") +
           R"( "__je___mm_posts_tags")" + where},
      {"comments_via_post.likes", true, "[[__mm_posts_comments_via_post.likes]]" + from + commentsJoin + where},
      // The comments' list rule, built over the mirrored alias.
      {"comments_via_post.likes", false,
       "[[__mm_posts_comments_via_post.likes]]" + from + commentsJoin + where +
           " AND ((([[__mm_posts_comments_via_post.id]] = '' OR [[__mm_posts_comments_via_post.id]] IS NULL) OR "
           "[[__mm_posts_comments_via_post.author]] = {:?}))"},
      {"lists_via_posts.name", true,
       "[[__mm_posts_lists_via_posts.name]]" + from +
           R"(LEFT JOIN "lists" "__mm_posts_lists_via_posts" ON [[__mm_posts.id]] IN (SELECT )"
           "[[__je___mm_posts_lists_via_posts.value]] FROM " +
           JsonEach("__mm_posts_lists_via_posts.posts") + " {{__je___mm_posts_lists_via_posts}})" + where},
      {"@collection.users:u.name", true,
       "[[__mm___collection_alias_u.name]]" + from + R"(LEFT JOIN "users" "__mm___collection_alias_u")" + where},
      {"@collection.posts.data.a", true,
       "(CASE WHEN json_valid([[__mm___collection_posts.data]]) THEN JSON_EXTRACT([[__mm___collection_posts.data]], "
       "'$.a') ELSE JSON_EXTRACT(json_object('tw', [[__mm___collection_posts.data]]), '$.tw.a') END)" +
           from + R"(LEFT JOIN "posts" "__mm___collection_posts")" + where},
      {"@request.auth.comments_via_author.likes", true,
       "[[__mm___auth_users_comments_via_author.likes]]" + from +
           R"(LEFT JOIN "users" "__mm___auth_users" ON [[__mm___auth_users.id]] = {:?} )"
           R"(LEFT JOIN "comments" "__mm___auth_users_comments_via_author" ON )"
           "[[__mm___auth_users_comments_via_author.author]] = [[__mm___auth_users.id]]" +
           where},
      {"@request.body.tags.name", true,
       "[[__mm___data_tags_tags.name]]" + from +
           R"(LEFT JOIN "tags" "__mm___data_tags_tags" ON "__mm___data_tags_tags"."id" IN ({:?}, {:?}))" + where},
      {"@request.body.tags:each", true,
       "[[__mm___dataEach_je_tags.value]]" + from + R"(LEFT JOIN json_each({:?}) "__mm___dataEach_je_tags")" + where},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + (c.allowHidden ? "" : " (hidden fields not allowed)"));
    RecordFieldResolver resolver(*t.app, t.posts, &t.info, c.allowHidden);
    auto r = resolver.Resolve(c.field);
    ASSERT_TRUE(r) << r.error().message();
    // Every case here involves a multi-value step, so the sub-query must exist.
    ASSERT_TRUE(r->multiMatchSubQuery);
    db::Params params;
    EXPECT_EQ(Normalize(r->multiMatchSubQuery->Build(params)), "SELECT " + c.sub);
    // Every marker of the sub-query has its value.
    std::string sql = r->multiMatchSubQuery->Build(params);
    // The name of each marker lies between "{:" and the next "}"; for "{:k1}" the lookup key is
    // "k1". Each name must have a bound value in params.
    for (size_t at = sql.find("{:"); at != std::string::npos; at = sql.find("{:", at + 2)) {
      EXPECT_TRUE(params.Find(sql.substr(at + 2, sql.find('}', at) - at - 2))) << sql;
    }
  }
}

}  // namespace
