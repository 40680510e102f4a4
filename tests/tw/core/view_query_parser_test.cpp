/*
 * Tests of IdentifiersParser, which reads the first SELECT of a query into the select items and
 * the table items, each kept as a pair of expression and alias. Every case parses with a fresh
 * parser and compares both lists whole, so order and count matter. The expected pairs show the
 * rules: an item without an alias takes the last dotted part as its name ("u.id" gives "id"),
 * comments and quotes are removed, a spaced function call is joined ("count (*)" gives
 * "count(*)"), and sub-queries and literals are kept whole. A second test checks the exact error
 * text for malformed items.
 */
#include "tw/core/view_query_parser.h"

#include <gtest/gtest.h>

namespace tw::core {
namespace {

using Ids = std::vector<QueryIdentifier>;

struct ParseCase {
  const char* name;
  const char* query;
  Ids columns;
  Ids tables;
};

TEST(IdentifiersParser, ColumnsAndTables) {
  // The name of each case goes to SCOPED_TRACE, so a failing expectation reports which query it
  // came from.
  const ParseCase cases[] = {
      {"plain", "select id, name from users", {{"id", "id"}, {"name", "name"}}, {{"users", "users"}}},
      {"aliases, joins and trailing clauses",
       "SELECT DISTINCT u.id, u.name AS n, count(p.id) total\n"
       "FROM users u LEFT OUTER JOIN posts AS p ON p.author = u.id AND p.x IN (1, 2)\n"
       "WHERE u.verified GROUP BY u.id ORDER BY n LIMIT 5;",
       {{"u.id", "id"}, {"u.name", "n"}, {"count(p.id)", "total"}},
       {{"users", "u"}, {"posts", "p"}}},
      {"every join form and comma tables",
       "select a.id from a, b inner join c on c.x = b.x cross join d natural join e join f using (x)",
       {{"a.id", "id"}},
       {{"a", "a"}, {"b", "b"}, {"c", "c"}, {"d", "d"}, {"e", "e"}, {"f", "f"}}},
      {"comments and quoting",
       "select /* a, b from x */ `id` -- c, d from y\n , \"t\".[name] as \"label\" from [users] t",
       {{"id", "id"}, {"t.name", "label"}},
       {{"users", "t"}}},
      {"sub-queries and literals keep their keywords",
       "select (select count(*) from posts where posts.a = u.id) as cnt, 'from x, y' lbl, u.id from users u",
       {{"(select count(*) from posts where posts.a = u.id)", "cnt"}, {"'from x, y'", "lbl"}, {"u.id", "id"}},
       {{"users", "u"}}},
      {"a function name spaced from its arguments",
       "select count (*) as c, cast (x as int) y from t",
       {{"count(*)", "c"}, {"cast(x as int)", "y"}},
       {{"t", "t"}}},
      {"only the first select of a compound",
       "select id from a union all select id from b",
       {{"id", "id"}},
       {{"a", "a"}}},
      {"common table expressions are skipped",
       "with x as (select id from a) select x.id from x",
       {{"x.id", "id"}},
       {{"x", "x"}}},
      {"a sub-query as table", "select s.id from (select id from a) s", {{"s.id", "id"}},
       {{"(select id from a)", "s"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // columns and tables are read from the parser after Parse, so each case gets its own parser
    // and the lists hold nothing from an earlier case.
    IdentifiersParser p;
    auto r = p.Parse(c.query);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(p.columns, c.columns);
    EXPECT_EQ(p.tables, c.tables);
  }
}

TEST(IdentifiersParser, InvalidItems) {
  // The bracketed text in each message is the whole item as written. In "a b c" the middle word of
  // a three-word item must be "as". "users u x y" has more words than a table and its alias.
  const std::pair<const char*, const char*> cases[] = {
      {"select a + b as c from t", "invalid identifier parts [a + b as c]"},
      {"select a b c from t", "invalid identifier part - expected \"as\", got b"},
      {"select id from users u x y", "invalid identifier parts [users u x y]"},
  };
  for (const auto& [query, want] : cases) {
    IdentifiersParser p;
    auto r = p.Parse(query);
    ASSERT_FALSE(r) << query;
    EXPECT_EQ(r.error().message(), want);
  }
}

}  // namespace
}  // namespace tw::core
