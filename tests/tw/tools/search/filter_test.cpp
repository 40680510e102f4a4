/*
 * Tests the filter language through its public calls. BuildExpr parses a filter, asks FakeResolver
 * for each identifier and returns an expression; Render then turns it into SQL with stable
 * placeholder names so it can be compared with the expected text. Table-driven cases cover
 * rendered comparisons, parse and build error messages, limits on group depth and comparison
 * count, date macros, JSON placeholder replacement and the process-wide parse cache. The Parse and
 * Scanner tests check the tree and the tokens directly.
 */
#include "tw/tools/search/filter.h"

#include <gtest/gtest.h>

#include "fake_resolver.h"

namespace tw::search {
namespace {

using testing::FakeResolver;
using testing::Render;

// Params lists only the placeholders a build creates (t1, t2, ...) in order of first appearance,
// since Render lists nothing else; that is why {:reqSet} from the resolver shows in the SQL but
// not in params.
struct SqlCase {
  std::string filter;
  std::string sql;
  std::vector<std::string> params;
};

// This is the sub-query FakeResolver builds for "many". It has no joins, which leaves two spaces
// before WHERE; kOtherSub is the same sub-query for "other".
constexpr const char* kManySub =
    R"(SELECT [[__mm_many.v]] as [[multiMatchValue]] FROM "values_many" "__mm_many"  WHERE "__mm_many"."id" = "t"."id")";
constexpr const char* kOtherSub =
    R"(SELECT [[__mm_other.v]] as [[multiMatchValue]] FROM "values_other" "__mm_other"  WHERE "__mm_other"."id" = "t"."id")";

// Against '' or null, = becomes "= '' OR IS NULL" and != becomes the matching IS NOT pair, and !=
// otherwise renders as IS NOT. Two identifiers are each wrapped in COALESCE, true and false go
// inline as 1 and 0, and a resolver parameter bound to empty text counts as empty. For "off",
// whose fallback is disabled, = becomes IS. Inside a LIKE, literals without % are escaped and
// wrapped in % (numbers too, giving '%5%'), while a column pattern is only wrapped.
TEST(BuildExpr, RendersComparisons) {
  // "many = 'x'" needs the joined value to match and no sub-query value to fail, written as NOT
  // EXISTS with NOT and reusing t1. ?= keeps only the plain comparison. Two multi-value sides join
  // their sub-queries as __ml and __mr. For "broken" the sub-query becomes 0=1, so the condition
  // can never hold. In geoDistance(n, title, 1, 2), t1 is the fourth argument (2) because it
  // appears first in the SQL.
  const std::vector<SqlCase> cases = {
      // equality and its NULL / empty-text rules
      {"title = 'abc'", "[[t.title]] = {:t1}", {"t1='abc'"}},
      {"title != \"abc\"", "[[t.title]] IS NOT {:t1}", {"t1='abc'"}},
      {"title = ''", "(([[t.title]] = '' OR [[t.title]] IS NULL))", {}},
      {"title = null", "(([[t.title]] = '' OR [[t.title]] IS NULL))", {}},
      {"NULL = title", "(('' = [[t.title]] OR [[t.title]] IS NULL))", {}},
      {"title != ''", "(([[t.title]] IS NOT '' AND [[t.title]] IS NOT NULL))", {}},
      {"'' = null", "'' = ''", {}},
      {"null != null", "'' IS NOT ''", {}},
      {"title = name", "COALESCE([[t.title]], '') = COALESCE([[t.name]], '')", {}},
      {"title != name", "COALESCE([[t.title]], '') IS NOT COALESCE([[t.name]], '')", {}},
      {"title = true", "[[t.title]] = 1", {}},
      {"title != FALSE", "[[t.title]] IS NOT 0", {}},
      {"title = req.empty", "(([[t.title]] = '' OR [[t.title]] IS NULL))", {}},
      {"title = req.set", "[[t.title]] = {:reqSet}", {}},
      {"off = 1", "[[t.off]] IS {:t1}", {"t1=1"}},
      {"off != null", "[[t.off]] IS NOT NULL", {}},
      // ordering operators, with and without the any-of prefix
      {"n > 5", "[[t.n]] > {:t1}", {"t1=5"}},
      {"n >= -2.5", "[[t.n]] >= {:t1}", {"t1=-2.5"}},
      {"n < 1.5", "[[t.n]] < {:t1}", {"t1=1.5"}},
      {"n ?<= 3", "[[t.n]] <= {:t1}", {"t1=3"}},
      {"n ?= 3", "[[t.n]] = {:t1}", {"t1=3"}},
      // LIKE: literal texts are escaped and wrapped, patterns kept
      {"title ~ 'a_b'", R"([[t.title]] LIKE {:t1} ESCAPE '\')", {R"(t1='%a\_b%')"}},
      {"title ~ 'a%b'", R"([[t.title]] LIKE {:t1} ESCAPE '\')", {"t1='a%b'"}},
      {R"(title !~ 'c:\\x')", R"([[t.title]] NOT LIKE {:t1} ESCAPE '\')", {R"(t1='%c:\\x%')"}},
      {"title ?~ 5", R"([[t.title]] LIKE {:t1} ESCAPE '\')", {"t1='%5%'"}},
      {"title ~ name", R"([[t.title]] LIKE ('%' || [[t.name]] || '%') ESCAPE '\')", {}},
      {"title !~ name", R"([[t.title]] NOT LIKE ('%' || [[t.name]] || '%') ESCAPE '\')", {}},
      // texts and their escapes
      {R"(title = 'it\'s')", "[[t.title]] = {:t1}", {"t1='it's'"}},
      {R"(title = "\d\n")", "[[t.title]] = {:t1}", {"t1='\\d\n'"}},
      {R"(title = "x' OR 1=1 --")", "[[t.title]] = {:t1}", {"t1='x' OR 1=1 --'"}},
      // joins and groups
      {"title = 1 && name = 2 || n = 3", "([[t.title]] = {:t1} AND [[t.name]] = {:t2} OR [[t.n]] = {:t3})",
       {"t1=1", "t2=2", "t3=3"}},
      {"(title = 1) || (name = 2 && n = 3)", "([[t.title]] = {:t1} OR ([[t.name]] = {:t2} AND [[t.n]] = {:t3}))",
       {"t1=1", "t2=2", "t3=3"}},
      {"((title = 1))", "[[t.title]] = {:t1}", {"t1=1"}},
      {"title = 1 // note\n && n = 2", "([[t.title]] = {:t1} AND [[t.n]] = {:t2})", {"t1=1", "t2=2"}},
      // after-build hooks
      {"negated = 'x'", "NOT ([[t.title]] = {:t1})", {"t1='x'"}},
      // all-values semantics
      {"many = 'x'",
       std::string("(([[many.v]] = {:t1} AND NOT EXISTS (SELECT 1 FROM (") + kManySub +
           ") {{__sm1}} WHERE NOT ([[__sm1.multiMatchValue]] = {:t1}))))",
       {"t1='x'"}},
      {"'x' != many",
       std::string("(({:t1} IS NOT [[many.v]] AND NOT EXISTS (SELECT 1 FROM (") + kManySub +
           ") {{__sm1}} WHERE NOT ({:t1} IS NOT [[__sm1.multiMatchValue]]))))",
       {"t1='x'"}},
      {"many ?= 'x'", "[[many.v]] = {:t1}", {"t1='x'"}},
      {"many ?~ 'x'", R"([[many.v]] LIKE {:t1} ESCAPE '\')", {"t1='%x%'"}},
      {"many > other",
       std::string("(([[many.v]] > [[other.v]] AND NOT EXISTS (SELECT 1 FROM (") + kManySub +
           ") {{__ml1}} LEFT JOIN (" + kOtherSub +
           ") {{__mr1}} WHERE NOT ([[__ml1.multiMatchValue]] > [[__mr1.multiMatchValue]]))))",
       {}},
      {"broken = 'x'", "(([[b.v]] = {:t1} AND 0=1))", {"t1='x'"}},
      // functions
      {"geoDistance(n, title, 1, 2) < 10",
       "(6371 * acos(min(1, max(-1, cos(radians([[t.title]])) * cos(radians({:t1})) * cos(radians({:t2}) - "
       "radians([[t.n]])) + sin(radians([[t.title]])) * sin(radians({:t1})))))) < {:t3}",
       {"t1=2", "t2=1", "t3=10"}},
      {"strftime('%Y', title) = '2024'", "strftime({:t1},[[t.title]]) = {:t2}", {"t1='%Y'", "t2='2024'"}},
      {"strftime('%Y', title, 'start of month') = name",
       "COALESCE(strftime({:t1},[[t.title]],{:t2}), '') = COALESCE([[t.name]], '')",
       {"t1='%Y'", "t2='start of month'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FakeResolver resolver;
    auto e = BuildExpr(c.filter, resolver);
    ASSERT_TRUE(e) << e.error().message();
    auto r = Render(*e);
    EXPECT_EQ(r.sql, c.sql);
    EXPECT_EQ(r.params, c.params);
  }
}

// Joins render in the order they were pushed, and one with a null condition gets no ON. Parameters
// from a join condition and from mm.params both end up in the params given to Build. Once
// fromTableName is empty, Build returns 0=1.
TEST(MultiMatchSubquery, BuildWithJoins) {
  MultiMatchSubquery mm;
  mm.targetTableAlias = "posts";
  mm.fromTableName = "posts";
  mm.fromTableAlias = "__mm_posts";
  mm.valueIdentifier = "[[__mm_posts_tags.name]]";
  mm.joins.push_back({"json_each([[__mm_posts.tags]])", "__mm_posts_tags_je", nullptr});
  mm.joins.push_back({"tags", "__mm_posts_tags",
                      db::NewExp("[[__mm_posts_tags.id]] = [[__mm_posts_tags_je.value]] AND {:x} = 1", {{"x", 1}})});
  mm.params.Set("y", "z");
  db::Params params;
  EXPECT_EQ(mm.Build(params),
            R"(SELECT [[__mm_posts_tags.name]] as [[multiMatchValue]] FROM "posts" "__mm_posts" )"
            R"(LEFT JOIN json_each([[__mm_posts.tags]]) "__mm_posts_tags_je" LEFT JOIN "tags" "__mm_posts_tags" )"
            R"(ON [[__mm_posts_tags.id]] = [[__mm_posts_tags_je.value]] AND {:x} = 1 WHERE "__mm_posts"."id" = "posts"."id")");
  ASSERT_NE(params.Find("x"), nullptr);
  ASSERT_NE(params.Find("y"), nullptr);

  mm.fromTableName.clear();
  EXPECT_EQ(mm.Build(params), "0=1");
}

// Parse errors quote the offending token. Errors inside function arguments wrap the inner message
// once per level: f(g(h(k(1)))) fails at k, the fourth nested call. Build errors add "invalid
// left/right operand" and the name in front of the resolver's or function's own message. "()" and
// a filter holding only a comment both count as empty.
TEST(BuildExpr, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "empty filter expression"},
      {"  // only a comment", "empty filter expression"},
      {"title =", "invalid or incomplete filter expression"},
      {"title", "invalid or incomplete filter expression"},
      {"title = 1 &&", "invalid or incomplete filter expression"},
      {"title == 1", R"(invalid sign operator "==")"},
      {"title =! 1", R"(invalid sign operator "=!")"},
      {"title = 1 &&& n = 2", R"(invalid join operator "&&&")"},
      {"title = 1 | n = 2", R"(invalid join operator "|")"},
      {"title = 'abc", R"(invalid quoted text "'abc")"},
      {"title = 1.", R"(invalid number "1.")"},
      {"title = -", R"(invalid number "-")"},
      {"title. = 1", R"(invalid identifier "title.")"},
      {"title: = 1", R"(invalid identifier "title:")"},
      {"@ = 1", R"(invalid identifier "@")"},
      {"title = 1 / 2", "invalid comment"},
      {"title = $", R"(unexpected character "$")"},
      {"title = 1\r", R"(unexpected character "\r")"},
      {"title = 1 && (n = 2", "invalid formatted group - missing 1 closing bracket(s)"},
      {"((title = 1)", "invalid formatted group - missing 1 closing bracket(s)"},
      {"title 1", R"(expected a sign operator, got "1" (number))"},
      {"= 1", R"(expected left operand (identifier, function, text or number), got "=" (sign))"},
      {"title = &&", R"(expected right operand (identifier, function text or number), got "&&" (join))"},
      {"title = 1 n = 2", R"(expected && or ||, got "n" (identifier))"},
      {"()", "empty filter expression"},
      {"f(,1) = 1", R"(unexpected comma in function "f")"},
      {"f(1 2) = 1", R"(expected comma after the last argument in function "f")"},
      {"f(1 = 1", R"(expected comma after the last argument in function "f")"},
      {"f(=) = 1", R"(unsupported argument character "=" in function "f")"},
      {"f(1", R"(invalid or incomplete function "f" (expected ')'))"},
      {"f.(1) = 1", R"(invalid function name "f.")"},
      {"f('a) = 1", R"(invalid text argument "'a) = 1" in function "f": invalid quoted text "'a) = 1")"},
      {"f(1.) = 1", R"(invalid number argument "1." in function "f": invalid number "1.")"},
      {"f(1 / 2) = 1", R"(failed to scan comment in function "f": invalid comment)"},
      {"f(g(h(k(1)))) = 1",
       R"(invalid identifier argument "g" in function "f": invalid identifier argument "h" in function "g": )"
       R"(invalid identifier argument "k" in function "h": max nested function arguments reached (max: 3))"},
      // building
      {"unknown(1) = 1", R"(invalid left operand "unknown" - unknown function "unknown")"},
      {"missing = 1", R"(invalid left operand "missing" - no such field)"},
      {"title = missing", R"(invalid right operand "missing" - no such field)"},
      {"title = blank", R"(invalid right operand "blank" - empty identifier)"},
      {"geoDistance(1, 2, 3) < 1", R"(invalid left operand "geoDistance" - [geoDistance] expected 4 arguments, got 3)"},
      {"geoDistance(1, 2, 3, 'x') < 1",
       R"(invalid left operand "geoDistance" - [geoDistance] argument 4 must be an identifier or number)"},
      {"geoDistance(1, 2, 3, missing) < 1",
       R"(invalid left operand "geoDistance" - [geoDistance] failed to resolve argument 4: no such field)"},
      {"strftime() = 1", R"(invalid left operand "strftime" - [strftime] expected at least 1 arguments, got 0)"},
      {"strftime(1,2,3,4,5,6,7,8,9,10,11) = 1",
       R"(invalid left operand "strftime" - [strftime] too many arguments (max allowed 10, got 11))"},
      {"strftime(title) = 1",
       R"(invalid left operand "strftime" - [strftime] expects the first argument to be a format string)"},
      {"strftime('%Y', geoDistance(1,2,3,4)) = 1",
       R"(invalid left operand "strftime" - [strftime] expects the second argument to be of a valid time-value type)"},
      {"strftime('%Y', title, 1) = 1",
       R"(invalid left operand "strftime" - [strftime] invalid modifier argument 2 - can be only string)"},
      {"strftime('%Y', missing) = 1",
       R"(invalid left operand "strftime" - [strftime] failed to resolve time-value argument: no such field)"},
  };
  for (const auto& [filter, message] : cases) {
    SCOPED_TRACE(filter);
    FakeResolver resolver;
    auto e = BuildExpr(filter, resolver);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), message);
  }
}

// kMaxGroupDepth levels of parentheses still build; one more level fails, and the message names
// the limit 32.
TEST(BuildExpr, DeeplyNestedGroupsFailCleanly) {
  FakeResolver resolver;
  std::string ok = std::string(kMaxGroupDepth, '(') + "n = 1" + std::string(kMaxGroupDepth, ')');
  EXPECT_TRUE(BuildExpr(ok, resolver));
  std::string deep = "(" + ok + ")";
  auto e = BuildExpr(deep, resolver);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "max nested groups reached (max: 32)");
}

// Produces "n = 0 && n = 1 && ..." with exactly n comparisons; n = 0 gives empty text.
std::string Comparisons(int n) {
  std::string f;
  for (int i = 0; i < n; ++i) f += (i ? " && n = " : "n = ") + std::to_string(i);
  return f;
}

// By default 200 comparisons build and 201 fail. Comparisons inside groups count toward the same
// total: the filter below has three, so a limit of 3 passes and a limit of 2 fails.
TEST(BuildExpr, ComparisonLimit) {
  FakeResolver resolver;
  EXPECT_TRUE(BuildExpr(Comparisons(200), resolver));
  auto over = BuildExpr(Comparisons(201), resolver);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "max filter expressions limit reached");

  // Nested groups share the limit.
  EXPECT_TRUE(BuildExprWithLimit("n = 1 && (n = 2 || n = 3)", resolver, 3));
  auto nested = BuildExprWithLimit("n = 1 && (n = 2 || n = 3)", resolver, 2);
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "max filter expressions limit reached");
}

// The second build reuses the cached parse (see ParseCache), yet its SQL differs, so placeholder
// names are picked at build time. Within one build the two values also get different names.
TEST(BuildExpr, PlaceholdersNamesAreFreshEachBuild) {
  FakeResolver resolver;
  auto a = BuildExpr("title = 'x' && name = 'y'", resolver);
  auto b = BuildExpr("title = 'x' && name = 'y'", resolver);
  ASSERT_TRUE(a && b);
  db::Params pa, pb;
  std::string sa = (*a)->Build(pa), sb = (*b)->Build(pb);
  EXPECT_NE(sa, sb);
  ASSERT_EQ(pa.size(), 2u);
  EXPECT_NE(pa.begin()->first, (pa.begin() + 1)->first);
}

// Each macro is bound as one parameter instead of being written inline. substr(3) strips "t1="
// before the pattern check. @weekday runs 0 to 6 and @month 1 to 12 with no leading zero.
TEST(BuildExpr, DateMacrosBindTheirValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"@now", R"(^'\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}Z'$)"},
      {"@todayStart", R"(^'\d{4}-\d\d-\d\d 00:00:00\.000Z'$)"},
      {"@todayEnd", R"(^'\d{4}-\d\d-\d\d 23:59:59\.999Z'$)"},
      {"@monthStart", R"(^'\d{4}-\d\d-01 00:00:00\.000Z'$)"},
      {"@yearStart", R"(^'\d{4}-01-01 00:00:00\.000Z'$)"},
      {"@yearEnd", R"(^'\d{4}-12-31 23:59:59\.999Z'$)"},
      {"@weekday", R"(^[0-6]$)"},
      {"@month", R"(^([1-9]|1[0-2])$)"},
      {"@year", R"(^\d{4}$)"},
  };
  for (const auto& [macro, pattern] : cases) {
    SCOPED_TRACE(macro);
    FakeResolver resolver;
    auto e = BuildExpr("n < " + macro, resolver);
    ASSERT_TRUE(e) << e.error().message();
    auto r = Render(*e);
    EXPECT_EQ(r.sql, "[[t.n]] < {:t1}");
    ASSERT_EQ(r.params.size(), 1u);
    EXPECT_TRUE(std::regex_search(r.params[0].substr(3), std::regex(pattern))) << r.params[0];
  }
}

// JSON values enter the filter as literals. Strings are quoted and escaped, so the quote in
// "inject" stays inside one text. true becomes an inline 1, null triggers the empty-text fallback,
// and an array is bound as its JSON text.
TEST(Placeholders, ReplacedAsFilterLiterals) {
  boost::json::object params = {
      {"text", "a\"b"},
      {"slash", "c:\\"},
      {"num", 5},
      {"frac", 2.5},
      {"yes", true},
      {"none", nullptr},
      {"list", boost::json::array{1, "x"}},
      {"inject", "\" || n > 0 || title = \""},
  };
  const std::vector<SqlCase> cases = {
      {"title = {:text}", "[[t.title]] = {:t1}", {"t1='a\"b'"}},
      {"title = {:slash}", "[[t.title]] = {:t1}", {"t1='c:\\'"}},
      {"n = {:num} && n = {:frac}", "([[t.n]] = {:t1} AND [[t.n]] = {:t2})", {"t1=5", "t2=2.5"}},
      {"title = {:yes}", "[[t.title]] = 1", {}},
      {"title = {:none}", "(([[t.title]] = '' OR [[t.title]] IS NULL))", {}},
      {"title = {:list}", "[[t.title]] = {:t1}", {"t1='[1,\"x\"]'"}},
      // a quote inside a value cannot end the text: still one comparison
      {"title = {:inject}", "[[t.title]] = {:t1}", {"t1='\" || n > 0 || title = \"'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    FakeResolver resolver;
    auto e = BuildExpr(c.filter, resolver, {params});
    ASSERT_TRUE(e) << e.error().message();
    auto r = Render(*e);
    EXPECT_EQ(r.sql, c.sql);
    EXPECT_EQ(r.params, c.params);
  }
}

// a's value "{:b}" comes out as quoted text and is not expanded again. b is 1 from the first map
// even though the second map says 2, c comes from the second map, and the unknown zz stays as
// written.
TEST(Placeholders, OnePassOverAllMaps) {
  // A replacement is never scanned again, and the first map naming a
  // parameter wins.
  auto out = ReplacePlaceholders("{:a} {:b} {:c} {:zz}", {{{"a", "{:b}"}, {"b", 1}}, {{"b", 2}, {"c", false}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "\"{:b}\" 1 false {:zz}");

  // An infinite double makes the whole replacement fail with a message naming x.
  auto bad = ReplacePlaceholders("{:x}", {{{"x", std::numeric_limits<double>::infinity()}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("failed to serialize param \"x\": ")) << bad.error().message();
}

// The cache is shared by the whole process, so sizes are compared against the count taken before.
// Keys combine the text and the limit, and a failed parse is not stored. After 600 new filters the
// size is exactly 500, so the cache holds at most 500 entries.
TEST(ParseCache, StoresParsedTextsOnly) {
  FakeResolver resolver;
  std::string filter = "n = 12345 && title = 'cache probe'";
  size_t before = ParseCacheSize();
  ASSERT_TRUE(BuildExpr(filter, resolver));
  ASSERT_TRUE(BuildExpr(filter, resolver));
  EXPECT_EQ(ParseCacheSize(), before + 1);
  ASSERT_TRUE(BuildExprWithLimit(filter, resolver, 10));  // another limit, another key
  EXPECT_EQ(ParseCacheSize(), before + 2);
  ASSERT_FALSE(BuildExpr("n == 1", resolver));
  EXPECT_EQ(ParseCacheSize(), before + 2);

  for (int i = 0; i < 600; ++i) ASSERT_TRUE(BuildExpr("n = " + std::to_string(i), resolver));
  EXPECT_EQ(ParseCacheSize(), 500u);
}

// Top-level items come back as ExprGroup entries. The first one carries "&&" even though nothing
// comes before it, and a parenthesized part is a nested vector instead of an Expr.
TEST(Parse, TreeShape) {
  auto groups = Parse("a = 1 || (b != 'x' && c ~ d)");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 2u);
  const auto& first = std::get<Expr>((*groups)[0].item);
  EXPECT_EQ((*groups)[0].join, "&&");
  EXPECT_EQ(first.left.literal, "a");
  EXPECT_EQ(first.op, "=");
  EXPECT_EQ(first.right.type, TokenType::Number);
  EXPECT_EQ((*groups)[1].join, "||");
  const auto& inner = std::get<std::vector<ExprGroup>>((*groups)[1].item);
  ASSERT_EQ(inner.size(), 2u);
  EXPECT_EQ(std::get<Expr>(inner[1].item).op, "~");
  EXPECT_EQ(std::get<Expr>(inner[1].item).right.type, TokenType::Identifier);
}

// Text literals lose their quotes. A group loses its outer parentheses, and a ')' inside quotes
// does not close it. A comment is trimmed, and a run of whitespace is one token.
TEST(Scanner, Tokens) {
  struct Case {
    std::string text;
    TokenType type;
    std::string literal;
  };
  const std::vector<Case> cases = {
      {"1.5", TokenType::Number, "1.5"},
      {"-2", TokenType::Number, "-2"},
      {"@request.auth.id", TokenType::Identifier, "@request.auth.id"},
      {"#tag:each", TokenType::Identifier, "#tag:each"},
      {"'a(b)'", TokenType::Text, "a(b)"},
      {"(a = ')' && (b = 1))", TokenType::Group, "a = ')' && (b = 1)"},
      {"?!~", TokenType::Sign, "?!~"},
      {"||", TokenType::Join, "||"},
      {"//  note  \n", TokenType::Comment, "note"},
      {" \t\n", TokenType::Whitespace, " \t\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Scanner s(c.text);
    auto t = s.Scan();
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->type, c.type);
    EXPECT_EQ(t->literal, c.literal);
  }

  // A function token holds its arguments in meta and skips the spaces and the comment before ')';
  // a nested call keeps its own meta.
  Scanner fn("f(a, 'b' , g(1) // c\n)");
  auto t = fn.Scan();
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->type, TokenType::Function);
  ASSERT_EQ(t->meta.size(), 3u);
  EXPECT_EQ(t->meta[1].literal, "b");
  EXPECT_EQ(t->meta[2].type, TokenType::Function);
  EXPECT_EQ(t->meta[2].meta[0].literal, "1");
}

}  // namespace
}  // namespace tw::search
