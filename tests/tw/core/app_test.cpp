/*
 * Tests the application's startup and its shared database helpers. Bootstrap must create the data
 * folder and both SQLite databases in WAL mode, report failures by path, and leave a bad folder
 * unchanged. ClearBootstrap must drop the handles. The file also covers table inspection and
 * dropping, the lock-retry backoff, error wrapping for model queries, and the settings watcher
 * between two App instances on one data folder. Tests that must control bootstrap themselves build
 * a plain App from a BaseAppConfig; the others use TestApp.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "test_app.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;

namespace {

std::string JournalMode(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
  std::string mode;
  if (sqlite3_step(st) == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return mode;
}

}  // namespace

TEST(Bootstrap, CreatesTheFolderAndBothDatabasesInWalMode) {
  auto dir = tw::testing::TempDir();
  auto data = dir / "nested" / "data";
  // Neither level below the temp dir exists yet, so Bootstrap has to create the whole path.
  App app(BaseAppConfig{.DataDir = data.string()});
  EXPECT_FALSE(app.IsBootstrapped());
  // Plants a leftover temp folder with content before bootstrap; the check below expects Bootstrap
  // to remove it recursively.
  std::filesystem::create_directories(data / ".tw_temp_to_delete" / "x");

  ASSERT_TRUE(app.Bootstrap());
  EXPECT_TRUE(app.IsBootstrapped());
  EXPECT_TRUE(std::filesystem::exists(data / "data.db"));
  EXPECT_TRUE(std::filesystem::exists(data / "auxiliary.db"));
  EXPECT_FALSE(std::filesystem::exists(data / ".tw_temp_to_delete"));
  // WAL is a property of the database file, so a fresh outside connection sees it too.
  EXPECT_EQ(JournalMode(data / "data.db"), "wal");
  EXPECT_EQ(JournalMode(data / "auxiliary.db"), "wal");

  // Bootstrapping again reopens; clearing closes and forgets the handles.
  ASSERT_TRUE(app.Bootstrap());
  ASSERT_TRUE(app.ClearBootstrap());
  EXPECT_FALSE(app.IsBootstrapped());
  // The database accessor reads as false once the bootstrap is cleared.
  EXPECT_FALSE(app.DB());
  EXPECT_TRUE(app.ClearBootstrap());  // nothing to do
  std::filesystem::remove_all(dir);
}

TEST(Bootstrap, FailsClearlyWithoutTouchingABadDataFolder) {
  auto dir = tw::testing::TempDir();
  // A data.db that is not a database.
  auto data = dir / "data";
  std::filesystem::create_directories(data);
  const std::string junk(4096, 'x');
  // 4096 bytes of 'x' carry no SQLite header, so opening the file as a database fails.
  std::ofstream(data / "data.db") << junk;
  App app(BaseAppConfig{.DataDir = data.string()});
  auto r = app.Bootstrap();
  ASSERT_FALSE(r);
  // The error must contain the offending file's path; the full message is streamed so a failure
  // shows it.
  EXPECT_NE(r.error().message().find((data / "data.db").string()), std::string::npos) << r.error().message();
  std::ifstream in(data / "data.db");
  std::string back((std::istreambuf_iterator<char>(in)), {});
  // Reading the file back byte for byte shows the failed bootstrap neither truncated nor rewrote
  // it.
  EXPECT_EQ(back, junk);

  // A data folder under a regular file cannot be created.
  std::ofstream(dir / "file") << "x";
  // The parent "file" is a regular file, so no directory can be created beneath it.
  App app2(BaseAppConfig{.DataDir = (dir / "file" / "data").string()});
  auto r2 = app2.Bootstrap();
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().message().find((dir / "file" / "data").string()), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(Bootstrap, HandlerThatSkipsNextLeavesAppUnbootstrapped) {
  auto dir = tw::testing::TempDir();
  App app(BaseAppConfig{.DataDir = (dir / "d").string()});
  // The handler returns Ok() without calling Next(), so the chained default bootstrap never runs:
  // the call succeeds yet the app stays unbootstrapped.
  app.OnBootstrap().BindFunc([](BootstrapEvent&) { return Ok(); });
  EXPECT_TRUE(app.Bootstrap());
  EXPECT_FALSE(app.IsBootstrapped());
  std::filesystem::remove_all(dir);
}

TEST(TableUtilities, InspectAndDropTables) {
  TestApp app;
  tw::testing::CreateDemoTable(*app);
  // The explicit index gives TableIndexes one known entry to report.
  ASSERT_TRUE(app->NonconcurrentDB().NewQuery("CREATE INDEX idx_demo_title ON demo (title)").Execute());

  EXPECT_TRUE(app->HasTable("demo"));
  // Table lookup ignores case.
  EXPECT_TRUE(app->HasTable("DEMO"));
  EXPECT_FALSE(app->HasTable("missing"));
  EXPECT_FALSE(app->AuxHasTable("demo"));

  auto cols = app->TableColumns("demo");
  ASSERT_TRUE(cols);
  EXPECT_EQ(*cols, (std::vector<std::string>{"id", "title"}));

  auto info = app->TableInfo("demo");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->size(), 2u);
  // id is the primary key (pk 1). title is NOT NULL, and its default comes back as the SQL literal
  // '' rather than an empty string.
  EXPECT_EQ((*info)[0].pk, 1);
  EXPECT_TRUE((*info)[1].notNull);
  EXPECT_EQ((*info)[1].defaultValue.AsText(), "''");

  auto missing = app->TableInfo("missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "empty table info probably due to invalid or missing table missing");

  auto idx = app->TableIndexes("demo");
  ASSERT_TRUE(idx);
  ASSERT_EQ(idx->size(), 1u);
  // Indexes are keyed by index name.
  EXPECT_EQ(idx->begin()->first, "idx_demo_title");

  ASSERT_TRUE(app->DeleteTable("demo"));
  EXPECT_FALSE(app->HasTable("demo"));
  EXPECT_TRUE(app->DeleteTable("demo"));  // IF EXISTS
  EXPECT_TRUE(app->Vacuum());
  EXPECT_TRUE(app->AuxVacuum());
}

TEST(LockRetry, RetriesOnlyLockErrorsWithTheBackoffTable) {
  using std::chrono::milliseconds;
  // The delay grows with each attempt and is capped at 1000 ms from attempt 8 onward.
  std::vector<int> expected = {100, 150, 200, 300, 400, 500, 700, 1000, 1000, 1000, 1000, 1000};
  int total = 0;
  for (int attempt = 1; attempt <= 12; ++attempt) {
    EXPECT_EQ(BaseApp::LockRetryDelay(attempt), milliseconds(expected[attempt - 1])) << attempt;
    total += int(BaseApp::LockRetryDelay(attempt).count());
  }
  // The first seven attempts add up to 2350 ms; five more at the 1000 ms cap bring the total to
  // 7350 ms.
  EXPECT_EQ(total, 100 + 150 + 200 + 300 + 400 + 500 + 700 + 5 * 1000);

  struct Case {
    std::string error;
    int maxRetries;
    int executions;
  };
  // Lock errors run 1 + maxRetries times: "database is locked" with 2 retries runs 3 times. A
  // UNIQUE failure is not a lock error, so it runs once despite its 5 retries.
  for (const auto& c : std::vector<Case>{{"database is locked", 2, 3},
                                         {"database table is locked: demo", 1, 2},
                                         {"UNIQUE constraint failed", 5, 1}}) {
    int runs = 0;
    auto r = BaseApp::BaseLockRetry(
        [&]() -> Result<> {
          runs++;
          return Fail(c.error);
        },
        c.maxRetries);
    EXPECT_FALSE(r);
    EXPECT_EQ(runs, c.executions) << c.error;
  }
  int runs = 0;
  // The first run fails with a lock error and the second succeeds, so retrying stops at the first
  // success: 2 runs against a limit of 12.
  EXPECT_TRUE(BaseApp::BaseLockRetry(
      [&]() -> Result<> { return ++runs < 2 ? Fail("database is locked") : Ok(); }, 12));
  EXPECT_EQ(runs, 2);
}

TEST(LockRetry, ModelQueryErrorsNameTheFailedQuery) {
  TestApp app;
  tw::testing::DemoModel m;
  auto r = app->ModelQuery(m).One();
  ASSERT_FALSE(r);
  // The wrapped error appends the failed SQL after "; failed query: ".
  EXPECT_NE(r.error().message().find("no such table: demo; failed query: SELECT"), std::string::npos)
      << r.error().message();

  tw::testing::CreateDemoTable(*app);
  auto none = app->ModelQuery(m).One();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(db::ErrNoRows()));
  EXPECT_EQ(none.error().message(), db::ErrNoRows().message());  // no-rows is not wrapped
}

TEST(NotifyWatcher, OtherProcessReloadsSettingsButNeverReactsToItself) {
  auto dir = tw::testing::TempDir();
  BaseAppConfig cfg{.DataDir = (dir / "data").string()};
  // Both App instances use one data folder, so each sees the other's saves as changes made
  // elsewhere.
  App a(cfg), b(cfg);
  std::atomic<int> reloadsA{0}, reloadsB{0};
  a.OnSettingsReload().BindFunc([&](SettingsReloadEvent& e) {
    reloadsA++;
    return e.Next();
  });
  b.OnSettingsReload().BindFunc([&](SettingsReloadEvent& e) {
    reloadsB++;
    return e.Next();
  });
  ASSERT_TRUE(a.Bootstrap());
  ASSERT_TRUE(b.Bootstrap());
  // The baselines are taken after bootstrap, so reloads fired during bootstrap are not counted.
  const int bootA = reloadsA, bootB = reloadsB;

  // A burst of saves collapses into one reload in the other process. The
  // saving process reloads once per save, right after the write, and never
  // on its own marker.
  auto edit = a.Settings().Clone();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(a.Save(*edit));

  // Polls up to 200 × 10 ms = 2 s for b's first reload, then waits 150 ms more so that any extra
  // reload from the burst would still be counted.
  for (int i = 0; i < 200 && reloadsB == bootB; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(reloadsB - bootB, 1);
  EXPECT_EQ(reloadsA - bootA, 3);

  // Termination removes this process's markers and stops the watcher.
  TerminateEvent te;
  // Triggering the terminate hook directly, without destroying the App, lets the test check that b
  // stops reacting afterwards.
  te.app = &b;
  ASSERT_TRUE(b.OnTerminate().Trigger(te));
  ASSERT_TRUE(a.Save(*edit));
  // Same 150 ms grace as above; b's count must stay at one.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(reloadsB - bootB, 1);
  (void)a.ClearBootstrap();
  (void)b.ClearBootstrap();
  std::filesystem::remove_all(dir);
}
