// Shared fixtures of the benchmark programs: a fresh temporary folder, a
// bootstrapped app over it with the collections table, and a bare sqlite3
// connection opened with the app's pragmas for raw baselines.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "params_table.h"
#include "tw/core/app.h"

namespace kf::bench {

namespace fs = std::filesystem;

inline fs::path FreshDir() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("kf-bench-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

inline constexpr const char* kCollectionsSchema =
    "CREATE TABLE IF NOT EXISTS _collections ("
    "id TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
    "system BOOLEAN DEFAULT FALSE NOT NULL, type TEXT DEFAULT 'base' NOT NULL, name TEXT UNIQUE NOT NULL, "
    "fields JSON DEFAULT '[]' NOT NULL, indexes JSON DEFAULT '[]' NOT NULL, "
    "listRule TEXT DEFAULT NULL, viewRule TEXT DEFAULT NULL, createRule TEXT DEFAULT NULL, "
    "updateRule TEXT DEFAULT NULL, deleteRule TEXT DEFAULT NULL, options JSON DEFAULT '{}' NOT NULL, "
    "created TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL, "
    "updated TEXT DEFAULT (strftime('%Y-%m-%d %H:%M:%fZ')) NOT NULL)";

struct BenchApp {
  fs::path dir = FreshDir();
  std::unique_ptr<tw::core::App> app;

  BenchApp() {
    app = std::make_unique<tw::core::App>(tw::core::BaseAppConfig{.DataDir = (dir / "data").string()});
    if (!app->Bootstrap()) return;
    (void)app->NonconcurrentDB().NewQuery(kCollectionsSchema).Execute();
    (void)app->ReloadCachedCollections();
  }
  ~BenchApp() {
    (void)app->ClearBootstrap();
    fs::remove_all(dir);
  }
};

struct RawDB {
  fs::path dir = FreshDir();
  sqlite3* db = nullptr;
  RawDB() {
    sqlite3_open((dir / "raw.db").c_str(), &db);
    Exec(
        "PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA journal_size_limit=200000000;"
        "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;"
        "PRAGMA cache_size=-32000;");
  }
  ~RawDB() {
    sqlite3_close(db);
    fs::remove_all(dir);
  }
  bool Exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }
};

}  // namespace kf::bench
