/*
 * Tests ParseIndex and Index::Build. ParseIndex turns a CREATE INDEX statement into an Index
 * holding the schema, index and table names, the unique and if-not-exists flags, a WHERE text, and
 * columns that each carry a name, a collation and a sort order. Build writes that Index back out
 * with back-tick quoting. One shared table of valid statements is parsed, compared field by field,
 * rebuilt, parsed again, and then run against an in-memory SQLite database through a small Db
 * wrapper. Malformed statements, and text that could close a quote or start a second statement,
 * must give an empty, invalid Index that builds to "". FindSingleColumnUniqueIndex is checked for
 * picking the first unique index over one named column.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <ostream>
#include <string>
#include <vector>

#include "tw/tools/dbutils/index.h"

namespace tw::dbutils {

// Readable failure output.
void PrintTo(const Index& idx, std::ostream* os) {
  *os << "{schema=" << idx.schemaName << " name=" << idx.indexName << " table=" << idx.tableName
      << " unique=" << idx.unique << " optional=" << idx.optional << " where=" << idx.where << " columns=";
  // Each column's parts are joined with | so that an empty collation or sort order stays visible,
  // e.g. [b||DESC].
  for (const auto& c : idx.columns) *os << "[" << c.name << "|" << c.collate << "|" << c.sort << "]";
  *os << "}";
}

namespace {

// One valid input: the statement, the Index it must parse to, and the exact text Build must
// produce from that Index.
struct Case {
  std::string statement;
  Index want;
  std::string build;
};

// A function-local static, built once on the first call and shared by both tests that loop over
// the valid cases.
const std::vector<Case>& ValidCases() {
  static const std::vector<Case> cases = {
      {"CREATE INDEX idx ON tbl (a)",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `idx` ON `tbl` (`a`)"},
      {"create unique index if not exists idx on tbl(a);",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"a"}}, .unique = true, .optional = true},
       "CREATE UNIQUE INDEX IF NOT EXISTS `idx` ON `tbl` (`a`)"},
      {"  \n\tCrEaTe\n  UNIQUE\t\tINDEX \n  idx\n ON\n\ttbl \n (\n a \n ) \n",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"a"}}, .unique = true},
       "CREATE UNIQUE INDEX `idx` ON `tbl` (`a`)"},
      {"CREATE INDEX main.idx ON tbl (a)",
       {.schemaName = "main", .indexName = "idx", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `main`.`idx` ON `tbl` (`a`)"},
      {"CREATE INDEX `main`.\"idx\" ON [tbl] ('a')",
       {.schemaName = "main", .indexName = "idx", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `main`.`idx` ON `tbl` (`a`)"},
      // each quote style, with white space inside the quotes
      {"CREATE INDEX `idx_1` ON `my tbl` (`a`)",
       {.indexName = "idx_1", .tableName = "my tbl", .columns = {{"a"}}},
       "CREATE INDEX `idx_1` ON `my tbl` (`a`)"},
      {"CREATE INDEX \" idx \" ON \"tbl\" (\"a\")",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `idx` ON `tbl` (`a`)"},
      {"CREATE INDEX 'idx' ON 'tbl' ('a')",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `idx` ON `tbl` (`a`)"},
      {"CREATE INDEX [ idx ] ON [tbl]([a])",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `idx` ON `tbl` (`a`)"},
      // several columns, collations and sort orders
      {"CREATE UNIQUE INDEX idx ON tbl (a COLLATE nocase, `b` desc, c asc, d Collate \"BINARY\" DESC)",
       {.indexName = "idx",
        .tableName = "tbl",
        .columns = {{"a", "nocase", ""}, {"b", "", "DESC"}, {"c", "", "ASC"}, {"d", "BINARY", "DESC"}},
        .unique = true},
       "CREATE UNIQUE INDEX `idx` ON `tbl` (\n  `a` COLLATE nocase,\n  `b` DESC,\n  `c` ASC,\n"
       "  `d` COLLATE BINARY DESC\n)"},
      // expressions, with parentheses, commas and quoted text inside
      {"CREATE INDEX idx ON tbl ((lower(name)), substr(a, 1, 3) DESC, json_extract(data, '$.a,b') COLLATE NOCASE)",
       {.indexName = "idx",
        .tableName = "tbl",
        .columns = {{"(lower(name))"}, {"substr(a, 1, 3)", "", "DESC"},
                    {"json_extract(data, '$.a,b')", "NOCASE", ""}}},
       "CREATE INDEX `idx` ON `tbl` (\n  (lower(name)),\n  substr(a, 1, 3) DESC,\n"
       "  json_extract(data, '$.a,b') COLLATE NOCASE\n)"},
      {"CREATE INDEX idx ON tbl (\"first name\", a + b)",
       {.indexName = "idx", .tableName = "tbl", .columns = {{"\"first name\""}, {"a + b"}}},
       "CREATE INDEX `idx` ON `tbl` (\n  \"first name\",\n  a + b\n)"},
      // partial indexes
      {"CREATE INDEX idx ON tbl (a) WHERE a > 1",
       {.indexName = "idx", .tableName = "tbl", .where = "a > 1", .columns = {{"a"}}},
       "CREATE INDEX `idx` ON `tbl` (`a`) WHERE a > 1"},
      {"create index idx on tbl (a, b)\n  where  ((a != '') AND (b IN ('x', 'y)'))) or (c is null)  \n",
       {.indexName = "idx",
        .tableName = "tbl",
        .where = "((a != '') AND (b IN ('x', 'y)'))) or (c is null)",
        .columns = {{"a"}, {"b"}}},
       "CREATE INDEX `idx` ON `tbl` (\n  `a`,\n  `b`\n) WHERE ((a != '') AND (b IN ('x', 'y)'))) or (c is null)"},
      {"CREATE INDEX idx ON tbl(a)WHERE(a)",
       {.indexName = "idx", .tableName = "tbl", .where = "(a)", .columns = {{"a"}}},
       "CREATE INDEX `idx` ON `tbl` (`a`) WHERE (a)"},
      // "IF" alone is a name, not the start of IF NOT EXISTS
      {"CREATE INDEX if ON tbl (a)",
       {.indexName = "if", .tableName = "tbl", .columns = {{"a"}}},
       "CREATE INDEX `if` ON `tbl` (`a`)"},
      {"CREATE INDEX idx_unique_email ON users (email) ",
       {.indexName = "idx_unique_email", .tableName = "users", .columns = {{"email"}}},
       "CREATE INDEX `idx_unique_email` ON `users` (`email`)"},
  };
  return cases;
}

// Build puts a single column on the same line and puts several columns one per line, indented two
// spaces. The reparse check proves ParseIndex accepts both of those layouts.
TEST(ParseIndex, ParsesAndBuilds) {
  for (const auto& c : ValidCases()) {
    Index got = ParseIndex(c.statement);
    EXPECT_TRUE(got.IsValid()) << c.statement;
    EXPECT_EQ(got, c.want) << c.statement;
    EXPECT_EQ(got.Build(), c.build) << c.statement;
    // the built statement parses back to the same index
    EXPECT_EQ(ParseIndex(got.Build()), got) << c.statement;
  }
}

// Runs SQL on an in-memory database; returns SQLite's error text or "".
class Db {
 public:
  // Opens a private in-memory database. The result code is not checked, so a failed open would
  // show up as errors returned by Exec.
  Db() { sqlite3_open(":memory:", &db_); }
  ~Db() { sqlite3_close(db_); }
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    // sqlite3_exec allocates err only on failure, and it must be released with sqlite3_free.
    // "error" covers a failure that came with no message.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string text = err ? err : "error";
    sqlite3_free(err);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Proves that every built statement is valid SQL. The three tables together carry every column the
// cases use. Each index is dropped by its parsed name right after it is created, so a later case
// reusing a name like idx can be created again.
TEST(ParseIndex, BuiltStatementsRunInSQLite) {
  Db db;
  // The quoted `my tbl` is needed so that the table name containing a space matches the case that
  // indexes it.
  for (const char* t : {"tbl", "users", "`my tbl`"}) {
    ASSERT_EQ(db.Exec(std::string("CREATE TABLE ") + t + " (a, b, c, d, name, data, email, \"first name\")"), "");
  }
  for (const auto& c : ValidCases()) {
    Index idx = ParseIndex(c.statement);
    EXPECT_EQ(db.Exec(idx.Build()), "") << idx.Build();
    // The schema and the index name are quoted separately, giving `main`.`idx` when a schema is
    // present.
    std::string drop = "DROP INDEX `" + (idx.schemaName.empty() ? "" : idx.schemaName + "`.`") + idx.indexName + "`";
    EXPECT_EQ(db.Exec(drop), "") << drop;
  }
  // A back-tick in a hand-made name stays part of the name.
  Index odd{.indexName = "i`x; DROP TABLE users; --", .tableName = "users", .columns = {{"a"}}};
  EXPECT_EQ(db.Exec(odd.Build()), "");
  EXPECT_EQ(db.Exec("SELECT count(*) FROM users"), "");
  EXPECT_EQ(db.Exec("DROP INDEX `i``x; DROP TABLE users; --`"), "");
}

// Each input breaks the grammar in one place: a wrong or fused keyword, a missing name or ON, an
// empty or gapped column list, unbalanced parentheses, trailing text, an empty WHERE, a three-part
// name, a schema on the table, an empty quoted name, or a missing or hyphenated collation. Each
// must give a default Index.
TEST(ParseIndex, RejectsInvalidStatements) {
  const std::vector<std::string> statements = {
      "",
      "CREATE TABLE t (a)",
      "INDEX idx ON tbl (a)",
      "CREATE UNIQUE idx ON tbl (a)",
      "CREATEINDEX idx ON tbl (a)",
      "CREATE INDEXidx ON tbl (a)",
      "CREATE INDEX ON tbl (a)",
      "CREATE INDEX idx tbl (a)",
      "CREATE INDEX idx ON (a)",
      "CREATE INDEX idx ON tbl",
      "CREATE INDEX idx ON tbl ()",
      "CREATE INDEX idx ON tbl (a,)",
      "CREATE INDEX idx ON tbl (a, , b)",
      "CREATE INDEX idx ON tbl (a",
      "CREATE INDEX idx ON tbl (lower(a)",
      "CREATE INDEX idx ON tbl (a) extra",
      "CREATE INDEX idx ON tbl (a) WHERE",
      "CREATE INDEX idx ON tbl (a) WHERE   ;",
      "CREATE INDEX a.b.c ON tbl (a)",
      "CREATE INDEX idx ON main.tbl (a)",
      "CREATE INDEX `` ON tbl (a)",
      "CREATE INDEX idx ON tbl (a COLLATE)",
      "CREATE INDEX idx ON tbl (a COLLATE no-case)",
  };
  for (const auto& s : statements) {
    Index got = ParseIndex(s);
    EXPECT_FALSE(got.IsValid()) << s;
    EXPECT_EQ(got, Index{}) << s;
    EXPECT_EQ(got.Build(), "") << s;
  }
}

// Names, collations and expressions end up inside an executed statement: none
// of them may close its quotes or start a second statement.
TEST(ParseIndex, RejectsTextThatCouldBreakOut) {
  // Covers a quote character inside a quoted name (including the back-tick Build uses), doubled
  // quotes, a newline in a name, text after a semicolon, unbalanced parentheses or quotes in
  // WHERE, and SQL comments. These are refused rather than escaped.
  const std::vector<std::string> statements = {
      "CREATE INDEX `a`b` ON tbl (c)",
      "CREATE INDEX \"a`b\" ON tbl (c)",
      "CREATE INDEX [a`b] ON tbl (c)",
      "CREATE INDEX 'a\"b' ON tbl (c)",
      "CREATE INDEX \"a\"\"b\" ON tbl (c)",
      "CREATE INDEX idx ON \"t`; DROP TABLE users; --\" (c)",
      "CREATE INDEX `s`.`a`\"` ON tbl (c)",
      "CREATE INDEX \"s`x\".idx ON tbl (c)",
      "CREATE INDEX \"a\nb\" ON tbl (c)",
      "CREATE INDEX idx ON tbl (\"c`\")",
      "CREATE INDEX idx ON tbl (`c``d`)",
      "CREATE INDEX idx ON tbl (c COLLATE \"x` y\")",
      "CREATE INDEX idx ON tbl (c); DROP TABLE users",
      "CREATE INDEX idx ON tbl (c) WHERE 1; DROP TABLE users",
      "CREATE INDEX idx ON tbl (c) WHERE a = 1) OR (1",
      "CREATE INDEX idx ON tbl (c) WHERE a = 'open",
      "CREATE INDEX idx ON tbl (c) WHERE a -- comment",
      "CREATE INDEX idx ON tbl (c) WHERE a /* x */",
      "CREATE INDEX idx ON tbl (lower(c) /* x */)",
  };
  for (const auto& s : statements) EXPECT_FALSE(ParseIndex(s).IsValid()) << s;
  // quote characters inside quoted text of expressions are fine
  EXPECT_TRUE(ParseIndex("CREATE INDEX idx ON tbl (c) WHERE a = 'x;`--\"'").IsValid());
}

// A hand-built Index bypasses the parser, so Build itself must double each back-tick; for example,
// s` becomes `s```. An Index with no columns, with an empty column name, or with no index name
// builds to "".
TEST(Index, BuildEscapesBackTicksInHandMadeIndexes) {
  Index idx{.schemaName = "s`", .indexName = "i`x", .tableName = "t``", .columns = {{"c`"}}};
  EXPECT_EQ(idx.Build(), "CREATE INDEX `s```.`i``x` ON `t````` (`c```)");
  EXPECT_EQ((Index{.indexName = "i", .tableName = "t"}).Build(), "");
  EXPECT_EQ((Index{.indexName = "i", .tableName = "t", .columns = {{""}}}).Build(), "");
  EXPECT_EQ((Index{.tableName = "t", .columns = {{"c"}}}).Build(), "");
}

// Entries that fail to parse, are not unique, span two columns, or index another column are
// skipped. Among the matches, the earlier one wins, so email and Email both give first rather than
// second. Case and quoting (`EMAIL`) do not block a match, and an expression matches by its exact
// text.
TEST(FindSingleColumnUniqueIndex, PicksTheFirstMatch) {
  const std::vector<std::string> indexes = {
      "not an index",
      "CREATE INDEX plain ON users (email)",
      "CREATE UNIQUE INDEX multi ON users (email, name)",
      "CREATE UNIQUE INDEX expr ON users (lower(email))",
      "CREATE UNIQUE INDEX first ON users (`EMAIL` COLLATE NOCASE)",
      "CREATE UNIQUE INDEX second ON users (email)",
      "CREATE UNIQUE INDEX by_name ON users (name)",
  };
  struct Want {
    std::string column;
    std::string index;  // "" for none
  };
  const Want wants[] = {
      {"email", "first"},
      {"Email", "first"},
      {"name", "by_name"},
      {"lower(email)", "expr"},
      {"missing", ""},
      {"", ""},
  };
  for (const auto& w : wants) {
    auto got = FindSingleColumnUniqueIndex(indexes, w.column);
    if (w.index.empty()) {
      EXPECT_FALSE(got) << w.column;
    } else {
      ASSERT_TRUE(got) << w.column;
      EXPECT_EQ(got->indexName, w.index) << w.column;
    }
  }
  EXPECT_FALSE(FindSingleColumnUniqueIndex({}, "email"));
}

}  // namespace
}  // namespace tw::dbutils
