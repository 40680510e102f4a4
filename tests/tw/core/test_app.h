// A bootstrapped app in a fresh temporary data folder (with the base tables
// only, see CreateBaseTables), and a small model over a "demo" table for
// exercising the model pipeline.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <random>

#include "logs_table.h"
#include "tw/core/app.h"
#include "tw/core/migrations_list.h"

namespace tw::testing {

inline std::filesystem::path TempDir(const std::string& prefix = "kf-test-") {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / (prefix + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

struct TestApp {
  std::filesystem::path dir = TempDir();
  std::unique_ptr<core::App> app;

  explicit TestApp(core::BaseAppConfig cfg = {}) {
    cfg.DataDir = (dir / "data").string();
    app = std::make_unique<core::App>(cfg);
    auto r = app->Bootstrap();
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
  }
  ~TestApp() {
    if (app) (void)app->ClearBootstrap();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  core::App& operator*() { return *app; }
  core::App* operator->() { return app.get(); }
};

class DemoModel : public core::BaseModel {
 public:
  std::string title;
  std::string TableName() const override { return "demo"; }
  Result<db::ColumnMap> DBExport(core::App&) override {
    db::ColumnMap m;
    m.Set("id", id);
    m.Set("title", title);
    return m;
  }
};

inline void CreateDemoTable(core::App& app) {
  auto r = app.NonconcurrentDB()
               .NewQuery("CREATE TABLE demo (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL DEFAULT '')")
               .Execute();
  ASSERT_TRUE(r) << r.error().message();
}

// The two tables the core needs to bootstrap (`_params` for the settings,
// `_collections` for the collections cache), as the system migrations
// create them. Core tests run on these alone, without the system
// collections, which the migrations library adds.
inline Result<> CreateBaseTables(core::App& app) {
  auto r = app.DB()
               .NewQuery(
                   "CREATE TABLE IF NOT EXISTS {{_params}} ("
                   "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
                   "[[value]] JSON DEFAULT NULL, "
                   "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
                   "[[updated]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL); "
                   "CREATE TABLE IF NOT EXISTS {{_collections}} ("
                   "[[id]] TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
                   "[[system]] BOOLEAN DEFAULT FALSE NOT NULL, "
                   "[[type]] TEXT DEFAULT 'base' NOT NULL, "
                   "[[name]] TEXT UNIQUE NOT NULL, "
                   "[[fields]] JSON DEFAULT '[]' NOT NULL, "
                   "[[indexes]] JSON DEFAULT '[]' NOT NULL, "
                   "[[listRule]] TEXT DEFAULT NULL, "
                   "[[viewRule]] TEXT DEFAULT NULL, "
                   "[[createRule]] TEXT DEFAULT NULL, "
                   "[[updateRule]] TEXT DEFAULT NULL, "
                   "[[deleteRule]] TEXT DEFAULT NULL, "
                   "[[options]] JSON DEFAULT '{}' NOT NULL, "
                   "[[created]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
                   "[[updated]] TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL"
                   "); "
                   "CREATE INDEX IF NOT EXISTS idx__collections_type ON {{_collections}} ([[type]]);")
               .Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// Registers CreateBaseTables as the process's only system migration, once.
// A test program that links the migrations library registers those instead.
inline void UseBaseTablesAsSystemMigrations() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!core::SystemMigrations().Items().empty()) return;
    core::SystemMigrations().Register(CreateBaseTables, {}, "0_test_base_tables");
  });
}
// Every app that a core test bootstraps, through TestApp or not, gets them.
inline const bool kBaseTablesRegistered = (UseBaseTablesAsSystemMigrations(), true);

// `_logs` in the auxiliary database, as the system migrations create it.
inline void CreateLogsTable(core::App& app) {
  auto r = CreateLogsTableIfMissing(app);
  ASSERT_TRUE(r) << r.error().message();
}

}  // namespace tw::testing
