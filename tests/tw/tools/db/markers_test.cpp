// Marker resolution, name quoting, the development SQL echo and the routing
// of statements between the read and write executors.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "tw/tools/db/builder.h"
#include "tw/tools/db/query.h"

namespace tw::db {
namespace {

using testing::DbTest;

TEST(Markers, ResolveToQuotedNamesAndNamedParameters) {
  struct Case {
    std::string in, want;
  };
  // {{name}} and [[name]] become quoted names split on dots, but [[COUNT(*)]] stays as an
  // expression. {:name} becomes :name. Embedded double quotes are doubled, and text that is
  // already quoted is kept. Invalid parameter names, empty markers and unclosed braces are left
  // alone. Nothing inside string literals, quoted or bracketed identifiers, or comments is
  // rewritten.
  const Case cases[] = {
      {"SELECT {{users}}.* FROM {{users}}", R"(SELECT "users".* FROM "users")"},
      {"[[u.name]] = {:name}", R"("u"."name" = :name)"},
      {"{{a.*}}", R"("a".*)"},
      {"[[COUNT(*)]]", "COUNT(*)"},
      {R"({{a"b}})", R"("a""b")"},
      {R"({{"pre quoted"}})", R"("pre quoted")"},
      {"{:p_1} {:P2}", ":p_1 :P2"},
      // Not markers: left as written.
      {"{:bad-name} {:} {{unclosed", "{:bad-name} {:} {{unclosed"},
      // Literals, quoted identifiers and comments are never rewritten.
      {"'{{x}}' {{x}}", R"('{{x}}' "x")"},
      {"'it''s {:p}' {:p}", "'it''s {:p}' :p"},
      {R"("{{x}}" `[[y]]` [{:z}])", R"("{{x}}" `[[y]]` [{:z}])"},
      {"-- don't {{x}}\n{{y}} /* {:p} */", "-- don't {{x}}\n\"y\" /* {:p} */"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolveMarkers(c.in), c.want) << c.in;
}

TEST(Markers, NumberedForRunning) {
  struct Case {
    std::string in, want;
    std::vector<std::string_view> names;
  };
  // Each distinct name is numbered in order of first appearance, and a repeated name reuses its
  // number. names receives the original names in that order.
  const Case cases[] = {
      {"SELECT [[a]] FROM {{t}} WHERE x = {:tQ1} OR y = {:tZ9} OR z = {:tQ1}",
       R"(SELECT "a" FROM "t" WHERE x = :__tw1 OR y = :__tw2 OR z = :__tw1)",
       {"tQ1", "tZ9"}},
      // Literals and comments stay as written; raw SQLite parameters too.
      {"'{:a}' {:b} :raw /* {:c} */", "'{:a}' :__tw1 :raw /* {:c} */", {"b"}},
      // Text that already says "__tw" keeps its names.
      {"{:__tw1} {:a}", ":__tw1 :a", {}},
      {"SELECT 1", "SELECT 1", {}},
  };
  for (const auto& c : cases) {
    // Seeded with a stale entry to show that ResolveMarkersNumbered replaces the vector's contents
    // rather than appending.
    std::vector<std::string_view> names{"stale"};
    EXPECT_EQ(ResolveMarkersNumbered(c.in, names), c.want) << c.in;
    EXPECT_EQ(names, c.names) << c.in;
  }

  // Past 16 names the deduplication goes through an index: same result.
  std::string sql, want;
  // i % 20 gives 20 distinct names, each written twice per iteration and again in the second pass,
  // so numbers must be reused across both passes.
  for (int i = 0; i < 40; ++i) {
    sql += fmt::format("{{:p{}}},{{:p{}}},", i % 20, i % 20);
    want += fmt::format(":__tw{0},:__tw{0},", i % 20 + 1);
  }
  std::vector<std::string_view> names;
  EXPECT_EQ(ResolveMarkersNumbered(sql, names), want);
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(names[19], "p19");
}

// Queries of one shape whose parameters are named differently (as the
// filter resolver names them, at random) share one prepared statement and
// still bind each value to its own place.
TEST_F(DbTest, OneShapeOnePreparedStatement) {
  // A pool of one connection makes every query below run on the connection whose statement cache
  // is counted.
  auto one = testing::OpenPool(dir.File("one.db"), 1);
  Builder b(one);
  ASSERT_TRUE(b.NewQuery("CREATE TABLE t (x INT, y TEXT)").Execute());
  ASSERT_TRUE(b.NewQuery("INSERT INTO t VALUES (1, 'a'), (2, 'b'), (3, 'c')").Execute());
  size_t before = 0;
  {
    auto c = one->Acquire(nullptr);
    ASSERT_TRUE(c);
    before = (*c)->cachedStatements();
    one->Release(std::move(*c));
  }
  // Each pair differs only in parameter names. Once numbered, all three queries have the same SQL
  // text, so they should add one cache entry, not three.
  const std::pair<std::string, std::string> names[] = {{"k1", "v1"}, {"qq", "zz"}, {"m", "n"}};
  int x = 1;
  for (const auto& [k, v] : names) {
    auto r = b.NewQuery(fmt::format("SELECT y FROM t WHERE x = {{:{}}} OR (y = {{:{}}} AND x <> {{:{}}})", k, v, k))
                 .Bind({{k, x}, {v, "zz"}})
                 .Column();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    // x = 1, 2, 3 selects rows 'a', 'b', 'c'. The OR branch never matches, since no y equals "zz".
    EXPECT_EQ((*r)[0].AsText(), std::string(1, char('a' + x - 1)));
    ++x;
  }
  auto c = one->Acquire(nullptr);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->cachedStatements(), before + 1);
  one->Release(std::move(*c));
}

TEST(Markers, QuoteNames) {
  struct Case {
    std::string in, name, simple;
  };
  // QuoteName splits on dots and keeps stars, function calls, markers and quoted parts.
  // QuoteSimpleName quotes the whole text as one identifier and doubles inner quotes. Text like
  // "a"b" is not a valid quoted name, so it is quoted whole with its quotes doubled.
  const Case cases[] = {
      {"users", R"("users")", R"("users")"},
      {"u.name", R"("u"."name")", R"("u.name")"},
      {"u.*", R"("u".*)", R"("u.*")"},
      {"*", "*", R"("*")"},
      {"COUNT(*)", "COUNT(*)", "\"COUNT(*)\""},
      {"{{t}}.*", "{{t}}.*", R"("{{t}}.*")"},
      {R"("kept")", R"("kept")", R"("kept")"},
      {R"("a""b")", R"("a""b")", R"("a""b")"},
      {R"(a"b)", R"("a""b")", R"("a""b")"},
      {R"("a"b")", R"("""a""b""")", R"("""a""b""")"},
      {R"("x".y)", R"("x"."y")", R"("""x"".y")"},
      {"a.b.c", R"("a"."b"."c")", R"("a.b.c")"},
      {"a..b", R"("a".""."b")", R"("a..b")"},
      {".a", R"(""."a")", R"(".a")"},
      {"", R"("")", R"("")"},
      {"{x}", R"("{x}")", R"("{x}")"},
      {"a[0]", R"("a[0]")", R"("a[0]")"},
      // Longer than the one-pass buffer: the same quoting.
      {std::string(90, 'x') + ".y", "\"" + std::string(90, 'x') + R"("."y")", "\"" + std::string(90, 'x') + ".y\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuoteName(c.in), c.name) << c.in;
    EXPECT_EQ(QuoteSimpleName(c.in), c.simple) << c.in;
  }
}

// Hostile names used as table and column names go through the builder and
// through markers; each must name exactly one object and leave the rest of
// the database alone.
TEST_F(DbTest, HostileNamesCannotBreakOut) {
  ASSERT_TRUE(db.NewQuery("CREATE TABLE sentinel (v TEXT); INSERT INTO sentinel VALUES ('alive')").Execute());
  const std::string names[] = {
      R"(x"; DROP TABLE sentinel; --)",
      R"(x""y)",
      R"(a" ("b)",
      R"('); DROP TABLE sentinel; --)",
      "t {{y}} [[z]] {:p}",
      "x}}; DROP TABLE sentinel; --",
      "x]]; DROP TABLE sentinel; --",
      "/* c */ -- d",
      "",
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    // The column name has a space before the hostile part, so it also needs quoting.
    const std::string col = "c " + name;
    ASSERT_TRUE(db.CreateTable(name, {{col, "TEXT"}}).Execute());
    ASSERT_TRUE(db.Insert(name, {{col, "v1"}}).Execute());
    // Pre-quoting with QuoteSimpleName keeps dots and markers in the name from being split or
    // resolved, because quoted parts are kept as they are.
    ASSERT_TRUE(db.Update(name, {{col, "v2"}}, HashExp({{QuoteSimpleName(col), "v1"}})).Execute());
    auto got = db.Select({QuoteSimpleName(col)}).From(QuoteSimpleName(name)).Scalar();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->AsText(), "v2");
    // In a marker the name ends at the closing braces, and a name with a
    // parenthesis is an expression written as SQL: neither can be a marker.
    if (name.find("}}") == std::string::npos && name.find('(') == std::string::npos) {
      auto n = db.NewQuery("SELECT count(*) FROM {{" + name + "}}").Scalar();
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(n->AsInt(), 1);
    }
    // Binding the name as a value checks that exactly one table has exactly this name.
    auto exact = db.NewQuery("SELECT count(*) FROM sqlite_schema WHERE type='table' AND name={:n}")
                     .Bind({{"n", name}})
                     .Scalar();
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->AsInt(), 1);
    ASSERT_TRUE(db.Delete(name, nullptr).Execute());
    ASSERT_TRUE(db.DropTable(name).Execute());
    auto alive = db.NewQuery("SELECT v FROM sentinel").Scalar();
    ASSERT_TRUE(alive) << alive.error().message();
    EXPECT_EQ(alive->AsText(), "alive");
  }
  // Only sentinel should remain once every hostile table has been dropped.
  auto tables = db.NewQuery("SELECT count(*) FROM sqlite_schema").Scalar();
  ASSERT_TRUE(tables);
  EXPECT_EQ(tables->AsInt(), 1);
}

TEST(Markers, DisplaySqlShowsNamesAndLiterals) {
  // No executor is needed, because the query is only rendered for display.
  Query q(nullptr, "SELECT {{u.name}}, [[age]] FROM {{users}} WHERE a={:a} AND b={:b} AND c={:c} AND d={:d} "
                   "AND e={:missing} AND f='{:a}'");
  q.Bind({{"a", "O'Hara"}, {"b", 42}, {"c", nullptr}, {"d", 2.5}});
  // Names appear in backticks and bound values as literals, with the quote doubled, null as NULL
  // and 2.5 as written. Markers without a value, and markers inside a string literal, stay as
  // written.
  EXPECT_EQ(DisplaySql(q),
            "SELECT `u`.`name`, `age` FROM `users` WHERE a='O''Hara' AND b=42 AND c=NULL AND d=2.5 "
            "AND e={:missing} AND f='{:a}'");
}

TEST(Markers, ReadStatementsAreSelectAndWith) {
  struct Case {
    std::string sql;
    bool read;
  };
  // Only a leading SELECT or WITH, in any letter case, counts as a read. Unicode white space such
  // as no-break space is skipped first, but a zero width space, a parenthesis or a truncated
  // keyword is not.
  const Case cases[] = {
      {"SELECT 1", true},
      {"select 1", true},
      {"  \n\t\r\f\vSeLeCt 1", true},
      {"with x as (select 1) select * from x", true},
      {"WiTh x AS (SELECT 1) SELECT 1", true},
      {"\u00a0\u00a0WITH x AS (SELECT 1) SELECT 1", true},
      {"\u0085\u1680\u2000\u2005\u200a\u2028\u2029\u202f\u205f\u3000\ufeffselect 1", true},
      {"", false},
      {"   ", false},
      {"PRAGMA table_info('x')", false},
      {"DELETE FROM x", false},
      {"INSERT INTO x SELECT 1", false},
      {"\u200bSELECT 1", false},  // zero width space is not white space
      {"SELEC", false},
      {"(SELECT 1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReadStatement(c.sql), c.read) << c.sql;
}

TEST(Markers, DualBuilderRoutesByStatement) {
  testing::TempDir dir;
  auto reads = testing::OpenPool(dir.File("d.db"));
  // Both pools open the same file. The write pool holds one connection, so writes take turns.
  auto writes = testing::OpenPool(dir.File("d.db"), 1);
  Builder dual(reads, writes);
  EXPECT_TRUE(dual.IsDual());
  EXPECT_EQ(dual.NewQuery(" \u00a0with a as (select 1) select * from a").executor(), reads);
  EXPECT_EQ(dual.NewQuery("SELECT 1").executor(), reads);
  EXPECT_EQ(dual.NewQuery("PRAGMA optimize").executor(), writes);
  EXPECT_EQ(dual.NewQuery("DELETE FROM t").executor(), writes);
  EXPECT_EQ(dual.Select().From("t").Build().executor(), reads);
  EXPECT_EQ(dual.Insert("t", {{"a", 1}}).executor(), writes);
  EXPECT_EQ(dual.Upsert("t", {{"a", 1}}, {"a"}).executor(), writes);
  EXPECT_EQ(dual.Update("t", {{"a", 1}}, nullptr).executor(), writes);
  EXPECT_EQ(dual.Delete("t", nullptr).executor(), writes);
  EXPECT_EQ(dual.CreateTable("t", {{"a", "INT"}}).executor(), writes);
  EXPECT_EQ(dual.DropTable("t").executor(), writes);
}

}  // namespace
}  // namespace tw::db
