// The SQL that expressions and the builder produce, and that their values
// are bound rather than written into it.
#include <gtest/gtest.h>

#include "db_fixture.h"
#include "tw/tools/db/builder.h"

namespace tw::db {
namespace {

using testing::DbTest;

// Renders bound parameters as name=literal pairs, in the order Params iterates them. The expected
// strings below show that this order is insertion order, not alphabetical: "v=1;p1=2;..." keeps v
// first. DisplayLiteral doubles single quotes in text.
std::string Show(const Params& p) {
  std::string out;
  for (const auto& [k, v] : p) out += k + "=" + v.DisplayLiteral() + ";";
  return out;
}

TEST(Expressions, RenderWithBoundValues) {
  // The SQL-like text must end up only as a bound value, never inside the generated SQL.
  const std::string evil = "x'); DROP TABLE t; --";
  struct Case {
    const char* what;
    Expr e;
    std::string sql, params;
  };
  // HashExp sorts its keys: c, b, a becomes a, b, c. A null value becomes IS NULL with no
  // parameter, and an empty list becomes the always-false 0=1. An empty NotIn gives no condition
  // at all. And and Or drop empty parts and parenthesise only when two or more remain. Like
  // escapes %, _ and backslash with a backslash and wraps the value in % on both sides.
  // Match(false, true) keeps only the trailing %, and Match(false, false) keeps neither.
  const Case cases[] = {
      {"hash sorted, null, list", HashExp({{"c", std::vector<Value>{1, 2}}, {"b", Value()}, {"a", evil}}),
       R"("a"={:p0} AND "b" IS NULL AND "c" IN ({:p1}, {:p2}))", "p0='x''); DROP TABLE t; --';p1=1;p2=2;"},
      {"hash empty list", HashExp({{"a", std::vector<Value>{}}}), "0=1", ""},
      {"hash dotted and sub-expression", HashExp({{"u.id", NewExp("SELECT max(id) FROM t")}}),
       R"("u"."id"=(SELECT max(id) FROM t))", ""},
      {"hash nothing", HashExp({}), "", ""},
      {"raw", NewExp("a > {:min}", {{"min", 3}}), "a > {:min}", "min=3;"},
      {"and skips empty, parenthesises", And({NewExp("a=1"), HashExp({}), NewExp("b=2 OR c=3")}),
       "(a=1) AND (b=2 OR c=3)", ""},
      {"and of one part", And({NewExp(""), NewExp("a=1")}), "a=1", ""},
      {"or", Or({NewExp("a=1"), NewExp("b=2")}), "(a=1) OR (b=2)", ""},
      {"or of nothing", Or({}), "", ""},
      {"not", Not(NewExp("a=1 OR b=2")), "NOT (a=1 OR b=2)", ""},
      {"not of nothing", Not(NewExp("")), "", ""},
      {"in", In("a", {1, "two"}), R"("a" IN ({:p0}, {:p1}))", "p0=1;p1='two';"},
      {"in one", In("a", {7}), R"("a"={:p0})", "p0=7;"},
      {"in null", In("a", {Value()}), R"("a" IS NULL)", ""},
      {"in empty", In("a", {}), "0=1", ""},
      {"not in", NotIn("a", {1, 2}), R"("a" NOT IN ({:p0}, {:p1}))", "p0=1;p1=2;"},
      {"not in one", NotIn("a", {1}), R"("a"<>{:p0})", "p0=1;"},
      {"not in empty", NotIn("a", {}), "", ""},
      {"like escapes wildcards", Like("name", {"50%_\\", "b"}),
       R"("name" LIKE {:p0} ESCAPE '\' AND "name" LIKE {:p1} ESCAPE '\')", R"(p0='%50\%\_\\%';p1='%b%';)"},
      {"or not like, anchored left", OrNotLike("n", {"a", "b"})->Match(false, true),
       R"("n" NOT LIKE {:p0} ESCAPE '\' OR "n" NOT LIKE {:p1} ESCAPE '\')", "p0='a%';p1='b%';"},
      {"like exact", Like("n", {"a"})->Match(false, false), R"("n" LIKE {:p0} ESCAPE '\')", "p0='a';"},
      {"exists", Exists(NewExp("SELECT 1 FROM t WHERE x={:x}", {{"x", 1}})), "EXISTS (SELECT 1 FROM t WHERE x={:x})",
       "x=1;"},
      {"not exists", NotExists(NewExp("SELECT 1")), "NOT EXISTS (SELECT 1)", ""},
      {"between", Between("a", 1, 5), R"("a" BETWEEN {:p0} AND {:p1})", "p0=1;p1=5;"},
      {"not between", NotBetween("a", "a", "b"), R"("a" NOT BETWEEN {:p0} AND {:p1})", "p0='a';p1='b';"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Params for each case makes generated names restart at p0.
    Params p;
    EXPECT_EQ(c.e->Build(p), c.sql);
    EXPECT_EQ(Show(p), c.params);
  }
}

TEST(Expressions, ParameterNamesNeverCollide) {
  Params p{{"p0", "bound"}, {"p2", "too"}};
  // The returned name is not already in p. Here it is p3, not the gap p1.
  EXPECT_EQ(NextParamName(p), "p3");
  // Two raw expressions using the same name for different values: the
  // second is renamed, markers included; equal values share the name.
  auto e = And({NewExp("a={:v} OR b={:v}", {{"v", 1}}), NewExp("c={:v} AND d={:w}", {{"v", 2}, {"w", 3}}),
                NewExp("e={:v}", {{"v", 1}}), HashExp({{"f", 4}})});
  Params q;
  // Trace: v=1 is bound first. The second expression's v=2 conflicts, so that v becomes p1 in its
  // text, and w=3 follows. The third v=1 equals the bound value and reuses v. The hash value then
  // gets p3, because v, p1 and w are taken.
  EXPECT_EQ(e->Build(q), "(a={:v} OR b={:v}) AND (c={:p1} AND d={:w}) AND (e={:v}) AND (\"f\"={:p3})");
  EXPECT_EQ(Show(q), "v=1;p1=2;w=3;p3=4;");
}

TEST(Builder, SelectStatements) {
  // A Builder without a pool is enough here, since these cases only render SQL.
  Builder b;
  struct Case {
    const char* what;
    SelectQuery q;
    std::string sql;
  };
  // Names are quoted part by part across dots, and plain aliases are quoted whether or not AS is
  // written. Function calls, stars, expressions with operators and {{...}} markers are left as
  // written, for markers to be resolved later. Offset alone emits LIMIT -1, which SQLite treats as
  // no limit and which lets OFFSET follow. A join with nullptr gets no ON. A sub-query continues
  // the outer query's numbering (p1).
  const Case cases[] = {
      {"everything", b.Select().From("users"), R"(SELECT * FROM "users")"},
      {"aliases and dotted", b.Select({"u.id", "u.name AS n", "COUNT(*)", "COUNT(*) AS total", "u.*"}).From("users u"),
       R"(SELECT "u"."id", "u"."name" AS "n", COUNT(*), COUNT(*) AS "total", "u".* FROM "users" "u")"},
      {"table with AS, markers kept", b.Select({"{{t}}.*"}).From("users AS t"),
       R"(SELECT {{t}}.* FROM "users" AS "t")"},
      {"expression left as written", b.Select({"a + b", "json_extract(x, '$.a b') c"}).From({"t1", "t2"}),
       R"(SELECT a + b, json_extract(x, '$.a b') "c" FROM "t1", "t2")"},
      {"distinct, where, order, limit",
       b.Select({"a"}).Distinct().From("t").Where(HashExp({{"a", 1}})).OrderBy({"a DESC", "b", "c asc nulls last"})
           .Limit(10).Offset(5),
       R"(SELECT DISTINCT "a" FROM "t" WHERE "a"={:p0} ORDER BY "a" DESC, "b", "c" asc nulls last LIMIT 10 OFFSET 5)"},
      {"offset without limit", b.Select().From("t").Offset(3), R"(SELECT * FROM "t" LIMIT -1 OFFSET 3)"},
      {"and/or where", b.Select().From("t").Where(NewExp("a=1")).AndWhere(NewExp("b=2")).OrWhere(NewExp("c=3")),
       R"(SELECT * FROM "t" WHERE ((a=1) AND (b=2)) OR (c=3))"},
      {"joins, group, having",
       b.Select({"u.id", "COUNT(p.id) AS n"})
           .From("users u")
           .InnerJoin("posts p", NewExp("p.author=u.id"))
           .LeftJoin("tags", nullptr)
           .GroupBy({"u.id"})
           .AndGroupBy({"u.name"})
           .Having(NewExp("COUNT(p.id) > {:min}", {{"min", 2}})),
       R"(SELECT "u"."id", COUNT(p.id) AS "n" FROM "users" "u" INNER JOIN "posts" "p" ON p.author=u.id )"
       R"(LEFT JOIN "tags" GROUP BY "u"."id", "u"."name" HAVING COUNT(p.id) > {:min})"},
      {"join tables written with markers",
       b.Select().From("t").LeftJoin("{{posts}} {{p}}", nullptr).LeftJoin(" {{x}} AS {{y}} ", nullptr)
           .LeftJoin("{{u}} v", nullptr).LeftJoin("json_each({:j}) {{je}}", nullptr).LeftJoin("{{a b}}", nullptr),
       R"(SELECT * FROM "t" LEFT JOIN {{posts}} {{p}} LEFT JOIN {{x}} AS {{y}} LEFT JOIN {{u}} "v" )"
       R"(LEFT JOIN json_each({:j}) {{je}} LEFT JOIN {{a b}})"},
      {"sub-query", b.Select().From("t").Where(HashExp({{"a", 1}})).AndWhere(Exists(
                        b.Select({"id"}).From("u").Where(HashExp({{"b", 2}})).AsExpr())),
       R"(SELECT * FROM "t" WHERE ("a"={:p0}) AND (EXISTS (SELECT "id" FROM "u" WHERE "b"={:p1})))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the SQL text is compared here; parameters are covered by the other tests.
    EXPECT_EQ(c.q.Build().sql(), c.sql);
  }
}

TEST(Builder, WriteAndSchemaStatements) {
  Builder b;
  struct Case {
    Query q;
    std::string sql, params;
  };
  // Insert keeps the column order given (b before a), unlike HashExp. An empty insert uses DEFAULT
  // VALUES. Upsert sets every column, the conflict key included, from excluded. TruncateTable is a
  // plain DELETE. DropIndex uses only the index name.
  const Case cases[] = {
      {b.Insert("t", {{"b", 1}, {"a", "x"}}), R"(INSERT INTO "t" ("b", "a") VALUES ({:p0}, {:p1}))", "p0=1;p1='x';"},
      {b.Insert("t", {}), R"(INSERT INTO "t" DEFAULT VALUES)", ""},
      {b.Upsert("t", {{"id", 1}, {"v", "x"}}, {"id"}),
       R"(INSERT INTO "t" ("id", "v") VALUES ({:p0}, {:p1}) ON CONFLICT ("id") DO UPDATE SET "id"=excluded."id", )"
       R"("v"=excluded."v")",
       "p0=1;p1='x';"},
      {b.Update("t", {{"v", 2}}, HashExp({{"id", 1}})), R"(UPDATE "t" SET "v"={:p0} WHERE "id"={:p1})", "p0=2;p1=1;"},
      {b.Delete("t", HashExp({{"id", 1}})), R"(DELETE FROM "t" WHERE "id"={:p0})", "p0=1;"},
      {b.Delete("s.t", nullptr), R"(DELETE FROM "s"."t")", ""},
      {b.CreateTable("t", {{"id", "TEXT PRIMARY KEY"}, {"n", "INT"}}, "WITHOUT ROWID"),
       R"(CREATE TABLE "t" ("id" TEXT PRIMARY KEY, "n" INT) WITHOUT ROWID)", ""},
      {b.RenameTable("a", "b"), R"(ALTER TABLE "a" RENAME TO "b")", ""},
      {b.DropTable("t"), R"(DROP TABLE "t")", ""},
      {b.TruncateTable("t"), R"(DELETE FROM "t")", ""},
      {b.AddColumn("t", "c", "TEXT DEFAULT ''"), R"(ALTER TABLE "t" ADD COLUMN "c" TEXT DEFAULT '')", ""},
      {b.DropColumn("t", "c"), R"(ALTER TABLE "t" DROP COLUMN "c")", ""},
      {b.RenameColumn("t", "a", "b"), R"(ALTER TABLE "t" RENAME COLUMN "a" TO "b")", ""},
      {b.CreateIndex("t", "idx", {"a", "b"}), R"(CREATE INDEX "idx" ON "t" ("a", "b"))", ""},
      {b.CreateUniqueIndex("t", "idx", {"a"}), R"(CREATE UNIQUE INDEX "idx" ON "t" ("a"))", ""},
      {b.DropIndex("t", "idx"), R"(DROP INDEX "idx")", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.q.sql(), c.sql);
    EXPECT_EQ(Show(c.q.params()), c.params) << c.sql;
  }
}

// Values with LIKE wildcards and quotes match literally once bound.
TEST_F(DbTest, ExpressionsSelectTheRightRows) {
  // Rows get ids 1 to 7 in insertion order, because id is SQLite's INTEGER PRIMARY KEY.
  ASSERT_TRUE(db.CreateTable("t", {{"id", "INTEGER PRIMARY KEY"}, {"s", "TEXT"}}).Execute());
  for (auto s : {"50% off", "500 off", "a_b", "axb", "back\\slash", "it's", "plain"}) {
    ASSERT_TRUE(db.Insert("t", {{"s", s}}).Execute());
  }
  // Returns the matching ids in ascending order. A failed query records a test failure and yields
  // an empty list.
  auto ids = [&](Expr e) {
    auto r = db.Select({"id"}).From("t").Where(std::move(e)).OrderBy({"id"}).Column();
    EXPECT_TRUE(r) << r.error().message();
    std::vector<int64_t> out;
    if (r) {
      for (auto& v : *r) out.push_back(v.AsInt());
    }
    return out;
  };
  using V = std::vector<int64_t>;
  // The escaped % matches only a literal percent sign, so "500 off" (id 2) is not found.
  EXPECT_EQ(ids(Like("s", {"50%"})), V{1});
  EXPECT_EQ(ids(Like("s", {"a_b"})), V{3});
  EXPECT_EQ(ids(Like("s", {"k\\s"})), V{5});
  EXPECT_EQ(ids(Like("s", {"'s"})), V{6});
  // Anchored left without escaping anything new: "50%" on the left matches both "50% off" and "500
  // off".
  EXPECT_EQ(ids(Like("s", {"50"})->Match(false, true)), (V{1, 2}));
  EXPECT_EQ(ids(OrLike("s", {"%", "_"})), (V{1, 3}));
  // NotLike joins its patterns with AND. Rows containing "off" or an underscore are excluded,
  // which leaves 4 to 7.
  EXPECT_EQ(ids(NotLike("s", {"off", "_"})), (V{4, 5, 6, 7}));
  EXPECT_EQ(ids(In("s", {"it's", "plain", "nope"})), (V{6, 7}));
  EXPECT_EQ(ids(In("s", {})), V{});
  EXPECT_EQ(ids(Not(In("id", {1, 2, 3, 4, 5}))), (V{6, 7}));
  EXPECT_EQ(ids(Between("id", 2, 3)), (V{2, 3}));
  // The correlated sub-query finds a row whose id is one higher, which every row has except the
  // last (7).
  EXPECT_EQ(ids(Exists(db.Select({"u.id"}).From("t u").Where(NewExp("u.id = t.id + 1")).AsExpr())),
            (V{1, 2, 3, 4, 5, 6}));
  // Bound values stay values: no condition smuggles SQL in.
  EXPECT_EQ(ids(HashExp({{"s", "x' OR '1'='1"}})), V{});
}

}  // namespace
}  // namespace tw::db
