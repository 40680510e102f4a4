// The migrations list and runner over a real data folder: identifier order,
// applying and reverting with the `_migrations` rows, reapply conditions,
// the history sync, the command form and its output, and a failing
// migration that takes every change of its call with it, in both databases.
#include <gtest/gtest.h>

#include <cstdio>

#include "test_app.h"
#include "tw/core/migrations_runner.h"
#include "tw/tools/console/console.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

using Strings = std::vector<std::string>;

// A migration that creates table `t_<file>` (and drops it on the way down).
Migration TableMigration(const std::string& file) {
  // Up creates the table through the App passed in. Down drops it.
  Migration m;
  m.File = file;
  m.Up = [file](App& app) -> Result<> {
    auto r = app.DB().NewQuery("CREATE TABLE {{t_" + file + "}} (id TEXT)").Execute();
    if (!r) return Fail(r.error());
    return Ok();
  };
  m.Down = [file](App& app) { return app.DeleteTable("t_" + file); };
  return m;
}

MigrationsList ListOf(const Strings& files) {
  MigrationsList list;
  for (const auto& f : files) list.Add(TableMigration(f));
  return list;
}

// The `_migrations` rows, leaving out the test fixture's own system
// migration (the base tables every test app is bootstrapped with).
Strings AppliedRows(App& app) {
  // Rows are ordered by file name, not by applied time.
  auto rows =
      app.DB().NewQuery("SELECT file FROM _migrations WHERE file != '0_test_base_tables' ORDER BY file").Column();
  EXPECT_TRUE(rows) << rows.error().message();
  Strings out;
  for (const auto& v : *rows) out.push_back(v.AsText());
  return out;
}

// Only the names whose tables exist are returned, so an empty result means none of them exist.
Strings Tables(App& app, const Strings& names) {
  Strings out;
  for (const auto& n : names) {
    if (app.HasTable(n)) out.push_back(n);
  }
  return out;
}

// Everything written through the console while `fn` runs.
std::string CaptureOut(const std::function<void()>& fn) {
  // The file is flushed before rewinding so every buffered byte is read back.
  std::FILE* f = std::tmpfile();
  console::RedirectStdout(f);
  fn();
  console::RedirectStdout(nullptr);
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
  std::fclose(f);
  return out;
}

}  // namespace

TEST(MigrationsList, KeepsIdentifierOrderAndNamesMigrationsAfterTheirFile) {
  MigrationsList list;
  // Register keeps files sorted by byte order, whatever the registration order.
  list.Register({}, {}, "3_c");
  list.Register({}, {}, "1_a");
  list.Register({}, {}, "B_upper");  // byte order: digits, then upper case, then lower case
  // Without a file name, the migration is named after the calling source file, with directory and
  // extension removed.
  list.Register({}, {});             // named after this file
  list.Register({}, {}, "2_b");
  Strings files;
  for (const auto& m : list.Items()) files.push_back(m.File);
  EXPECT_EQ(files, (Strings{"1_a", "2_b", "3_c", "B_upper", "migrations_runner_test"}));
  // Item indexes the sorted order.
  EXPECT_EQ(list.Item(1).File, "2_b");
  // Only the last extension is removed, so dots inside the name stay.
  EXPECT_EQ(MigrationIdFromPath("/x/y/1717233556_v0.23_migrate.cpp"), "1717233556_v0.23_migrate");

  Migration withCondition;
  withCondition.File = "0_cond";
  withCondition.ReapplyCondition = [](App&, MigrationsRunner&, const std::string&) -> Result<bool> { return true; };
  list.Add(withCondition);
  MigrationsList copy;
  // Copy keeps the migrations but not their ReapplyCondition. "0_cond" sorts first.
  copy.Copy(list);
  ASSERT_EQ(copy.size(), 6u);
  EXPECT_EQ(copy.Item(0).File, "0_cond");
  EXPECT_FALSE(copy.Item(0).ReapplyCondition);
}

TEST(MigrationsRunner, UpAppliesPendingMigrationsOnceInOrder) {
  TestApp app;
  Strings order;
  MigrationsList list;
  for (std::string f : {"2_second", "1_first", "3_third"}) {
    auto m = TableMigration(f);
    auto up = m.Up;
    // The wrapper records the run order, then calls the original Up captured by value.
    m.Up = [&order, f, up](App& tx) {
      order.push_back(f);
      return up(tx);
    };
    list.Add(m);
  }
  MigrationsRunner runner(*app, list);
  auto applied = runner.Up();
  ASSERT_TRUE(applied) << applied.error().message();
  // The result lists the applied files in file order, not in the order they were added.
  EXPECT_EQ(*applied, (Strings{"1_first", "2_second", "3_third"}));
  EXPECT_EQ(order, *applied);

  // A fresh runner finds the rows in `_migrations` and applies nothing again.
  auto again = MigrationsRunner(*app, list).Up();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(order.size(), 3u);

  // `applied` holds microseconds since the epoch.
  auto stamp = app->DB().NewQuery("SELECT applied FROM _migrations WHERE file = '1_first'").Scalar();
  ASSERT_TRUE(stamp);
  // A microsecond value is far above 1.7e15, while a count in seconds or milliseconds would be
  // much smaller.
  EXPECT_GT(stamp->AsInt(), 1'700'000'000'000'000LL);
}

TEST(MigrationsRunner, ReapplyConditionDecidesAboutAppliedMigrations) {
  TestApp app;
  int runs = 0;
  bool reapply = false;
  Migration m;
  m.File = "1_counted";
  m.Up = [&](App&) -> Result<> {
    ++runs;
    return Ok();
  };
  // Returning false keeps an applied migration as it is. Returning true runs it again without
  // adding a second row.
  m.ReapplyCondition = [&](App&, MigrationsRunner& r, const std::string& file) -> Result<bool> {
    EXPECT_EQ(file, "1_counted");
    EXPECT_EQ(r.TableName(), "_migrations");
    return reapply;
  };
  MigrationsList list;
  list.Add(m);

  ASSERT_TRUE(MigrationsRunner(*app, list).Up());
  ASSERT_TRUE(MigrationsRunner(*app, list).Up());
  EXPECT_EQ(runs, 1);
  reapply = true;
  auto r = MigrationsRunner(*app, list).Up();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Strings{"1_counted"});
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(AppliedRows(*app), Strings{"1_counted"});

  list = MigrationsList();
  // The condition's error aborts Up and is passed through unchanged.
  m.ReapplyCondition = [](App&, MigrationsRunner&, const std::string&) -> Result<bool> { return Fail("cannot tell"); };
  list.Add(m);
  auto failed = MigrationsRunner(*app, list).Up();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot tell");
}

TEST(MigrationsRunner, AFailingMigrationRollsBackTheWholeCallAndNamesItself) {
  TestApp app;
  MigrationsList list = ListOf({"1_ok", "2_ok"});
  Migration aux;
  aux.File = "3_aux";
  // The aux migration writes to the auxiliary database. The checks after the failure show the
  // rollback covers both databases.
  aux.Up = [](App& tx) -> Result<> {
    auto r = tx.AuxDB().NewQuery("CREATE TABLE aux_t (id TEXT)").Execute();
    if (!r) return Fail(r.error());
    return Ok();
  };
  list.Add(aux);
  Migration bad;
  bad.File = "4_bad";
  bad.Up = [](App&) -> Result<> { return Fail("boom"); };
  list.Add(bad);

  auto r = MigrationsRunner(*app, list).Up();
  ASSERT_FALSE(r);
  // The error is prefixed with the failing migration's file, and no rows or tables of the earlier
  // migrations in the same call remain.
  EXPECT_EQ(r.error().message(), "failed to apply migration 4_bad: boom");
  EXPECT_TRUE(AppliedRows(*app).empty());
  EXPECT_TRUE(Tables(*app, {"t_1_ok", "t_2_ok"}).empty());
  EXPECT_FALSE(app->AuxHasTable("aux_t"));

  // A failing revert names itself the same way and keeps everything.
  ASSERT_TRUE(MigrationsRunner(*app, ListOf({"1_ok", "2_ok"})).Up());
  Migration badDown = TableMigration("2_ok");
  badDown.Down = [](App&) -> Result<> { return Fail("stuck"); };
  MigrationsList downs = ListOf({"1_ok"});
  downs.Add(badDown);
  // Down(2) reverts the newest migration, 2_ok, first. It fails, so 1_ok is never reached and both
  // rows stay.
  auto d = MigrationsRunner(*app, downs).Down(2);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "failed to revert migration 2_ok: stuck");
  EXPECT_EQ(AppliedRows(*app), (Strings{"1_ok", "2_ok"}));
}

TEST(MigrationsRunner, DownRevertsTheLastAppliedKnownMigrations) {
  struct Case {
    const char* name;
    size_t count;
    Strings reverted;
  } cases[] = {
      {"one", 1, {"3_c"}},
      {"two", 2, {"3_c", "2_b"}},
      {"more than applied", 10, {"3_c", "2_b", "1_a"}},
      {"none", 0, {}},
  };
  // Each case gets a fresh app so reverts from one case do not carry into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestApp app;
    auto list = ListOf({"1_a", "2_b", "3_c"});
    ASSERT_TRUE(MigrationsRunner(*app, list).Up());
    // Rows the list does not know are never reverted, however new.
    ASSERT_TRUE(app->DB().NewQuery("INSERT INTO _migrations VALUES ('9_unknown', 9999999999999999)").Execute());
    auto r = MigrationsRunner(*app, list).Down(c.count);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.reverted);
    for (const auto& f : c.reverted) EXPECT_FALSE(app->HasTable("t_" + f)) << f;
    // Three known rows plus the unknown one, minus those reverted.
    EXPECT_EQ(AppliedRows(*app).size(), 4 - c.reverted.size());  // 3 known + 1 unknown
  }
}

TEST(MigrationsRunner, AppliedTimesInSecondsCompareByTheirLeadingDigits) {
  TestApp app;
  auto list = ListOf({"1_old_seconds", "2_micro"});
  ASSERT_TRUE(MigrationsRunner(*app, list).Up());
  // 1_old_seconds written in seconds in 2023, 2_micro in microseconds in 2020:
  // padded, the seconds row is the newer one.
  ASSERT_TRUE(app->DB().NewQuery("UPDATE _migrations SET applied = 1700000000 WHERE file = '1_old_seconds'").Execute());
  ASSERT_TRUE(
      app->DB().NewQuery("UPDATE _migrations SET applied = 1600000000000000 WHERE file = '2_micro'").Execute());
  // Padded to the same number of digits, 1700000000 becomes 1700000000000000, above
  // 1600000000000000, so Down(1) reverts 1_old_seconds.
  auto r = MigrationsRunner(*app, list).Down(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Strings{"1_old_seconds"});
}

TEST(MigrationsRunner, RunCommandsPrintWhatTheyDid) {
  TestApp app;
  auto list = ListOf({"1_a", "2_b"});
  bool answer = true;
  std::string asked;
  auto run = [&](const Strings& args) {
    MigrationsRunner runner(*app, list);
    // The confirm callback receives the question text, and its answer decides whether the revert
    // goes ahead.
    runner.SetConfirm([&](const std::string& q) {
      asked = q;
      return answer;
    });
    Result<> r = Ok();
    auto out = CaptureOut([&] { r = runner.Run(args); });
    EXPECT_TRUE(r) << r.error().message();
    return out;
  };

  // An empty argument list runs up.
  EXPECT_EQ(run({}), "Applied 1_a\nApplied 2_b\n");
  EXPECT_EQ(run({"up"}), "No new migrations to apply.\n");

  answer = false;
  // Declining cancels the revert and leaves both rows.
  EXPECT_EQ(run({"down"}), "The command has been cancelled\n");
  // The question lists the files to be reverted, newest first, followed by the count.
  EXPECT_EQ(asked, "\n2_b\nDo you really want to revert the last 1 applied migration(s)?");
  EXPECT_EQ(AppliedRows(*app).size(), 2u);

  answer = true;
  EXPECT_EQ(run({"down"}), "Reverted 2_b\n");
  ASSERT_TRUE(MigrationsRunner(*app, list).Up());
  // "-1" reverts every applied migration the list knows.
  EXPECT_EQ(run({"down", "-1"}), "Reverted 2_b\nReverted 1_a\n");
  EXPECT_EQ(run({"down", "3"}), "No migrations to revert.\n");

  // The "0_gone" row has no migration in the list. history-sync deletes it and keeps the known
  // rows.
  ASSERT_TRUE(app->DB().NewQuery("INSERT INTO _migrations VALUES ('0_gone', 1)").Execute());
  ASSERT_TRUE(MigrationsRunner(*app, list).Up());
  EXPECT_EQ(run({"history-sync"}), "The _migrations table was synced with the available migrations.\n");
  EXPECT_EQ(AppliedRows(*app), (Strings{"1_a", "2_b"}));

  MigrationsRunner runner(*app, list);
  auto bad = runner.Run({"sideways"});
  ASSERT_FALSE(bad);
  // An unknown command is an error naming it, not a silent no-op.
  EXPECT_EQ(bad.error().message(), "unsupported command: \"sideways\"");
}

TEST(MigrationsRunner, TheAppRunsTheSystemAndAppListsInOneOrder) {
  TestApp app;
  // The base tables migration of the test fixture is the system list here.
  EXPECT_EQ(app->DB().NewQuery("SELECT file FROM _migrations").Scalar()->AsText(), "0_test_base_tables");

  Strings order;
  auto tracked = [&](const std::string& f) {
    Migration m;
    m.File = f;
    m.Up = [&order, f](App&) -> Result<> {
      order.push_back(f);
      return Ok();
    };
    return m;
  };
  // AppMigrations is a global list. RunAllMigrations applies it after the system list, each in
  // file order.
  AppMigrations().Add(tracked("00_app_first"));
  AppMigrations().Add(tracked("5_app_later"));
  ASSERT_TRUE(app->RunAllMigrations());
  EXPECT_EQ(order, (Strings{"00_app_first", "5_app_later"}));
  EXPECT_EQ(AppliedRows(*app), (Strings{"00_app_first", "5_app_later"}));
  // RunAppMigrations finds both applied and runs nothing.
  ASSERT_TRUE(app->RunAppMigrations());
  EXPECT_EQ(order.size(), 2u);
  // The global list is reset so later tests do not inherit these migrations.
  AppMigrations() = MigrationsList();
}
