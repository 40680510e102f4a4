// Running queries on a real SQLite file: opening, the round trip of values,
// the statement cache, hooks and logs, and transactions.
#include <gtest/gtest.h>

#include <fstream>

#include "db_fixture.h"
#include "tw/tools/db/builder.h"

namespace tw::db {
namespace {

using testing::DbTest;
using testing::OpenPool;
using testing::TempDir;

TEST(Open, FailsAtOnceNamingThePath) {
  TempDir dir;
  std::string junk = dir.File("junk.db");
  // Writes 4096 'x' bytes so the file exists but has no SQLite header. The temporary stream closes
  // at the end of the statement, before Open reads the file.
  std::ofstream(junk) << std::string(4096, 'x');
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {junk, "file is not a database"},
      {dir.File("no/such/dir/x.db"), "unable to open database file"},
  };
  for (const auto& c : cases) {
    for (auto init : {std::vector<std::string>{}, testing::AppPragmas()}) {
      auto conn = Conn::Open(c.path, Conn::DefaultFlags(), init);
      ASSERT_FALSE(conn) << c.path;
      EXPECT_NE(conn.error().message().find(c.path), std::string::npos) << conn.error().message();
      EXPECT_NE(conn.error().message().find(c.want), std::string::npos) << conn.error().message();
    }
  }
  // A good path with an init statement SQLite cannot parse must also make Open fail, with the
  // parser's "syntax error" text.
  auto bad = Conn::Open(dir.File("ok.db"), Conn::DefaultFlags(), {"PRAGMA nonsense syntax"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
}

// Each value is stored in a column with no declared type, so SQLite keeps the value's own storage
// class, and reading it back must give an equal Value. typeof(v) is fetched only to explain a
// mismatch.
TEST_F(DbTest, ValuesRoundTrip) {
  ASSERT_TRUE(db.CreateTable("t", {{"id", "INTEGER PRIMARY KEY"}, {"v", ""}}).Execute());
  const Value values[] = {
      Value(int64_t(-9223372036854775807LL - 1)),
      Value(42),
      Value(true),
      Value(2.5),
      Value(-0.125),
      Value("text with 'quotes' and \"doubles\""),
      Value(std::string("nul\0inside", 10)),
      Value(""),
      Value(Blob{std::string("\x00\xff\x01", 3)}),
      Value(Blob{}),
      Value(),
  };
  for (const auto& v : values) {
    auto ins = db.Insert("t", {{"v", v}}).Execute();
    ASSERT_TRUE(ins) << ins.error().message();
    EXPECT_EQ(ins->rowsAffected, 1);
    // lastInsertId is the rowid just inserted, so each pass reads only its own value while the
    // table grows.
    auto row = db.Select({"v", "typeof(v) AS type"}).From("t").Where(HashExp({{"id", ins->lastInsertId}})).One();
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ((*row)[0], v) << v.DisplayLiteral() << " came back as " << row->Text("type");
    EXPECT_EQ(row->columns(), (std::vector<std::string>{"v", "type"}));
  }
}

TEST_F(DbTest, CrudAndSchemaChanges) {
  ASSERT_TRUE(db.CreateTable("users", {{"id", "INTEGER PRIMARY KEY"}, {"email", "TEXT UNIQUE"}, {"n", "INT"}})
                  .Execute());
  ASSERT_TRUE(db.CreateUniqueIndex("users", "idx_n", {"email", "n"}).Execute());
  ASSERT_TRUE(db.CreateIndex("users", "idx_plain", {"n"}).Execute());
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(db.Insert("users", {{"email", fmt::format("u{}@x", i)}, {"n", i}}).Execute());
  }
  // email is UNIQUE and u1@x already exists, so the insert fails with SQLite's constraint text
  // naming users.email.
  auto dup = db.Insert("users", {{"email", "u1@x"}, {"n", 9}}).Execute();
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("UNIQUE constraint failed: users.email"), std::string::npos);

  // Row id 2 exists, so the upsert on conflict column id overwrites that row's email and n instead
  // of adding a row.
  auto up = db.Upsert("users", {{"id", 2}, {"email", "new@x"}, {"n", 20}}, {"id"}).Execute();
  ASSERT_TRUE(up) << up.error().message();
  // A vector inside HashExp matches any of its values, here ids 1 and 3, which gives rowsAffected
  // 2.
  auto upd = db.Update("users", {{"n", 0}}, HashExp({{"id", std::vector<Value>{1, 3}}})).Execute();
  ASSERT_TRUE(upd);
  EXPECT_EQ(upd->rowsAffected, 2);
  auto del = db.Delete("users", HashExp({{"id", 1}})).Execute();
  ASSERT_TRUE(del);
  EXPECT_EQ(del->rowsAffected, 1);

  // After deleting id 1, the remaining rows are id 2 (upserted: new@x, n 20) and id 3 (updated: n
  // 0).
  auto rows = db.Select({"id", "email", "n"}).From("users").OrderBy({"id"}).All();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Text("email"), "new@x");
  EXPECT_EQ((*rows)[0].Int("n"), 20);
  EXPECT_EQ((*rows)[1].Int("id"), 3);
  EXPECT_EQ((*rows)[1].Int("n"), 0);
  EXPECT_EQ((*rows)[1].Get("missing"), nullptr);

  // A cached "SELECT *" sees columns added or renamed after it was prepared.
  auto star = [&] {
    // The same text is used on every call, so after the first run the statement can come from the
    // connection's cache. The column list must still follow each schema change.
    auto r = db.NewQuery("SELECT * FROM users ORDER BY id LIMIT 1").One();
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->columns() : std::vector<std::string>{};
  };
  EXPECT_EQ(star(), (std::vector<std::string>{"id", "email", "n"}));
  ASSERT_TRUE(db.AddColumn("users", "extra", "TEXT DEFAULT 'd'").Execute());
  EXPECT_EQ(star(), (std::vector<std::string>{"id", "email", "n", "extra"}));
  ASSERT_TRUE(db.RenameColumn("users", "extra", "more").Execute());
  EXPECT_EQ(star(), (std::vector<std::string>{"id", "email", "n", "more"}));
  ASSERT_TRUE(db.DropColumn("users", "more").Execute());
  EXPECT_EQ(star(), (std::vector<std::string>{"id", "email", "n"}));

  auto alter = db.AlterColumn("users", "n", "TEXT").Execute();
  ASSERT_FALSE(alter);
  EXPECT_NE(alter.error().message().find("SQLite does not support altering columns"), std::string::npos);

  ASSERT_TRUE(db.DropIndex("users", "idx_n").Execute());
  // Indexes that SQLite creates for UNIQUE columns have a NULL sql, so this lists only explicitly
  // created indexes; after idx_n is dropped, only idx_plain is left.
  auto indexes = db.NewQuery("SELECT group_concat(name) FROM sqlite_schema WHERE type='index' AND sql IS NOT NULL").Scalar();
  ASSERT_TRUE(indexes);
  EXPECT_EQ(indexes->AsText(), "idx_plain");
  ASSERT_TRUE(db.RenameTable("users", "people").Execute());
  ASSERT_TRUE(db.TruncateTable("people").Execute());
  // The count proves that truncating removed every row while keeping the renamed table.
  auto n = db.NewQuery("SELECT count(*) FROM {{people}}").Scalar();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->AsInt(), 0);
  ASSERT_TRUE(db.DropTable("people").Execute());
  EXPECT_FALSE(db.NewQuery("SELECT * FROM people").All());
}

TEST_F(DbTest, SeveralStatementsInOneText) {
  auto r = db.NewQuery(
                 "CREATE TABLE a (x INT); -- first\n"
                 "INSERT INTO a VALUES ({:v}), ({:v} + 1);\n"
                 "/* done */  ")
               .Bind({{"v", 10}})
               .Execute();
  ASSERT_TRUE(r) << r.error().message();
  // Two statements run from one text, with {:v} bound in both. rowsAffected counts both inserted
  // rows, and the sum is 10 + 11 = 21.
  EXPECT_EQ(r->rowsAffected, 2);
  auto sum = db.NewQuery("SELECT sum(x) FROM a").Scalar();
  ASSERT_TRUE(sum);
  EXPECT_EQ(sum->AsInt(), 21);
}

// Binding is checked by name. An extra name ("unused") is ignored, an unbound one (b) fails with
// its name, and a bare positional ? with nothing bound also fails.
TEST_F(DbTest, EveryParameterMustBeBound) {
  auto missing = db.NewQuery("SELECT {:a} + {:b}").Bind({{"a", 1}, {"unused", 2}}).Scalar();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing parameter :b");
  EXPECT_FALSE(db.NewQuery("SELECT ?").Scalar());
  auto ok = db.NewQuery("SELECT {:a} + {:b}").Bind({{"a", 1}, {"b", 2}}).Scalar();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->AsInt(), 3);
}

// One and Scalar on an empty table fail with the shared ErrNoRows, matched by both Is and SameAs.
// All and Column instead succeed with empty results.
TEST_F(DbTest, NoRowsIsOneSharedError) {
  ASSERT_TRUE(db.CreateTable("t", {{"a", "INT"}}).Execute());
  auto one = db.Select().From("t").One();
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(ErrNoRows()));
  EXPECT_TRUE(one.error().SameAs(ErrNoRows()));
  auto scalar = db.NewQuery("SELECT a FROM t").Scalar();
  ASSERT_FALSE(scalar);
  EXPECT_TRUE(scalar.error().Is(ErrNoRows()));
  auto all = db.Select().From("t").All();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  auto col = db.Select({"a"}).From("t").Column();
  ASSERT_TRUE(col);
  EXPECT_TRUE(col->empty());
  EXPECT_EQ(ErrNoRows().message(), "sql: no rows in result set");
}

TEST(Cache, StatementsArePreparedOncePerConnection) {
  TempDir dir;
  // A pool of one connection means all three queries use the same connection and so share one
  // cached statement.
  auto pool = OpenPool(dir.File("c.db"), 1);
  Builder db(pool);
  for (int i = 0; i < 3; ++i) {
    auto r = db.NewQuery("SELECT {:i} * 2").Bind({{"i", i}}).Scalar();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->AsInt(), i * 2);
  }
  ASSERT_TRUE(pool->WithConn(nullptr, [](Conn& c) -> Result<> {
    size_t before = c.cachedStatements();
    // The text as the query runs it: parameters numbered in order.
    auto s = c.Prepare("SELECT :__tw1 * 2");
    EXPECT_TRUE(s);
    if (!s) return Ok();
    EXPECT_EQ(c.cachedStatements(), before);
    // SQLITE_STMTSTATUS_RUN counts runs of this sqlite3_stmt; the final 0 reads the counter
    // without resetting it. A value of 3 proves the three queries shared the statement.
    EXPECT_EQ(sqlite3_stmt_status((*s)->stmt, SQLITE_STMTSTATUS_RUN, 0), 3);
    // While it is out, the same text gets a statement of its own.
    auto again = c.Prepare("SELECT :__tw1 * 2");
    EXPECT_TRUE(again);
    EXPECT_NE((*again)->stmt, (*s)->stmt);
    EXPECT_FALSE((*again)->cached);
    c.Done(*again);
    sqlite3_stmt* first = (*s)->stmt;
    // Done returns the cached statement, so the next Prepare of the same text hands back that same
    // sqlite3_stmt.
    c.Done(*s);
    auto third = c.Prepare("SELECT :__tw1 * 2");
    EXPECT_EQ((*third)->stmt, first);
    c.Done(*third);
    // Past the cap, the idle statements are dropped and caching goes on.
    for (size_t i = 0; i < Conn::kMaxCachedStatements + 5; ++i) {
      auto p = c.Prepare("SELECT " + std::to_string(i));
      EXPECT_TRUE(p);
      c.Done(*p);
    }
    EXPECT_LE(c.cachedStatements(), Conn::kMaxCachedStatements);
    EXPECT_GT(c.cachedStatements(), 0u);
    return Ok();
  }));
}

// The hook receives the query and an op that runs the statement, and it may call op any number of
// times. Whatever the hook returns becomes the query's result.
TEST_F(DbTest, HookRunsTheStatementAndMayRetry) {
  ASSERT_TRUE(db.CreateTable("t", {{"a", "INT"}}).Execute());
  ASSERT_TRUE(db.Insert("t", {{"a", 1}}).Execute());
  int calls = 0;
  std::string seen;
  ExecHook twice = [&](Query& q, const std::function<Result<>()>& op) -> Result<> {
    ++calls;
    seen = q.resolvedSql();
    // Runs the statement once and, only if that succeeds, runs it again and returns the second
    // result.
    if (auto r = op(); !r) return r;
    return op();
  };
  auto rows = db.Select({"a"}).From("t").WithExecHook(twice).All();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);  // the second run replaces the first one's rows
  EXPECT_EQ(seen, R"(SELECT "a" FROM "t")");
  auto ins = db.Insert("t", {{"a", 2}}).WithExecHook(twice).Execute();
  ASSERT_TRUE(ins);
  // The hook is called once per query, once for the select and once for the insert. The insert
  // itself ran twice, so two rows hold a=2.
  EXPECT_EQ(calls, 2);
  auto n = db.NewQuery("SELECT count(*) FROM t WHERE a=2").Scalar();
  EXPECT_EQ(n->AsInt(), 2);

  // A hook that never calls op: the insert does not run, and the hook's error comes back
  // unchanged.
  ExecHook refuse = [](Query&, const std::function<Result<>()>&) -> Result<> { return Fail("refused"); };
  auto r = db.Insert("t", {{"a", 3}}).WithExecHook(refuse).Execute();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "refused");
}

// Statements that return rows go to the query log, and others go to the exec log. Bound values
// appear as SQL literals, with the quote in it's doubled.
TEST_F(DbTest, LogsReceiveTheDisplayedStatement) {
  std::vector<std::string> queries, execs;
  pool->SetQueryLog([&](std::chrono::nanoseconds, const std::string& sql) { queries.push_back(sql); });
  pool->SetExecLog([&](std::chrono::nanoseconds, const std::string& sql) { execs.push_back(sql); });
  ASSERT_TRUE(db.CreateTable("t", {{"a", "TEXT"}}).Execute());
  ASSERT_TRUE(db.Insert("t", {{"a", "it's"}}).Execute());
  ASSERT_TRUE(db.Select({"a"}).From("t").Where(HashExp({{"a", "it's"}})).One());
  EXPECT_EQ(execs, (std::vector<std::string>{R"(CREATE TABLE "t" ("a" TEXT))",
                                             R"(INSERT INTO "t" ("a") VALUES ('it''s'))"}));
  EXPECT_EQ(queries, (std::vector<std::string>{R"(SELECT "a" FROM "t" WHERE "a"='it''s')"}));
}

// Transactions end three ways; each leaves the pool with a usable
// connection and only a commit leaves the row behind.
TEST_F(DbTest, TransactionsCommitRollBackOrRollBackWhenDropped) {
  ASSERT_TRUE(db.CreateTable("t", {{"a", "INT"}}).Execute());
  // A second pool on the same file sees only committed data, so it shows what the transaction has
  // published.
  auto other = OpenPool(path);
  enum class End { Commit, Rollback, Drop };
  struct Case {
    End end;
    int64_t want;
  };
  const Case cases[] = {{End::Commit, 1}, {End::Rollback, 0}, {End::Drop, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.end));
    ASSERT_TRUE(db.TruncateTable("t").Execute());
    {
      auto tx = pool->Begin();
      ASSERT_TRUE(tx) << tx.error().message();
      Builder txdb(*tx);
      ASSERT_TRUE(txdb.Insert("t", {{"a", 1}}).Execute());
      auto inside = txdb.NewQuery("SELECT count(*) FROM t").Scalar();
      EXPECT_EQ(inside->AsInt(), 1);
      auto outside = Builder(other).NewQuery("SELECT count(*) FROM t").Scalar();
      EXPECT_EQ(outside->AsInt(), 0);
      if (c.end == End::Commit) {
        ASSERT_TRUE((*tx)->Commit());
      } else if (c.end == End::Rollback) {
        ASSERT_TRUE((*tx)->Rollback());
      }
      if (c.end != End::Drop) {
        auto use = txdb.NewQuery("SELECT 1").Execute();
        // After a commit or rollback, a second Commit, a Rollback and a query through txdb must
        // all fail with the same closed-transaction error. use is turned into a Result<> so all
        // three are checked in one loop.
        for (const Result<>& again : {(*tx)->Commit(), (*tx)->Rollback(), use ? Ok() : Fail(use.error())}) {
          ASSERT_FALSE(again);
          EXPECT_EQ(again.error().message(), "sql: transaction has already been committed or rolled back");
        }
      }
    }
    // tx has been destroyed by now; in the Drop case that must roll back, so only Commit leaves a
    // count of 1.
    auto n = Builder(other).NewQuery("SELECT count(*) FROM t").Scalar();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->AsInt(), c.want);
    // The connection came back without an open transaction.
    auto next = pool->Begin();
    ASSERT_TRUE(next) << next.error().message();
    ASSERT_TRUE((*next)->Rollback());
  }
}

TEST_F(DbTest, TransactionServesNestedQueries) {
  ASSERT_TRUE(db.CreateTable("t", {{"a", "INT"}}).Execute());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db.Insert("t", {{"a", i}}).Execute());
  auto tx = pool->Begin();
  ASSERT_TRUE(tx);
  Builder txdb(*tx);
  // Reading rows while writing through the same connection, including the
  // same statement text nested in itself.
  const std::string select = "SELECT a FROM t WHERE a <= {:max} ORDER BY a";
  int inner = 0;
  // The outer rows are 1, 2 and 3. For each row, the inner select with max set to that row's value
  // returns 1, 2 and then 3 rows, which gives 6.
  auto r = txdb.NewQuery(select).Bind({{"max", 3}}).Each([&](const Row& row) -> Result<> {
    auto again = txdb.NewQuery(select).Bind({{"max", row.Int("a")}}).All();
    if (!again) return Fail(again.error());
    inner += int(again->size());
    // The inserts of 10, 20 and 30 happen while the outer read is open. After the commit, the sum
    // is 1+2+3 + 10+20+30 = 66.
    auto ins = txdb.Insert("t", {{"a", row.Int("a") * 10}}).Execute();
    if (!ins) return Fail(ins.error());
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(inner, 1 + 2 + 3);
  ASSERT_TRUE((*tx)->Commit());
  auto sum = db.NewQuery("SELECT sum(a) FROM t").Scalar();
  EXPECT_EQ(sum->AsInt(), 6 + 60);

  // A callback error ends Each and is returned as it is.
  auto stop = db.NewQuery("SELECT a FROM t").Each([](const Row&) -> Result<> { return Fail("stop here"); });
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error().message(), "stop here");
}

}  // namespace
}  // namespace tw::db
