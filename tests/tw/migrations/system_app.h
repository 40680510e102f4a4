// An app bootstrapped with the framework's system migrations in a fresh
// temporary data folder, and raw SQLite access for checking (or preparing)
// the database files behind the app's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tw/core/app.h"
#include "tw/migrations/register.h"

namespace tw::testing {

inline std::filesystem::path NewTempDir() {
  std::random_device rd;
  auto p = std::filesystem::temp_directory_path() / ("kf-mig-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(p);
  return p;
}

struct SystemApp {
  std::filesystem::path dir = NewTempDir();
  std::filesystem::path data = dir / "data";
  std::unique_ptr<core::App> app;

  // `prepare` may lay out database files before the first bootstrap.
  explicit SystemApp(const std::function<void(const std::filesystem::path& data)>& prepare = {}) {
    migrations::Register();
    std::filesystem::create_directories(data);
    if (prepare) prepare(data);
    core::BaseAppConfig cfg;
    cfg.DataDir = data.string();
    app = std::make_unique<core::App>(cfg);
    bootstrap = app->Bootstrap();
  }
  ~SystemApp() {
    if (app) (void)app->ClearBootstrap();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  core::App& operator*() { return *app; }
  core::App* operator->() { return app.get(); }

  Result<> bootstrap = Ok();
};

// Runs `sql` (any number of statements) on the database file `file`.
inline void ExecFile(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The first column of every row of `sql` on the database file `file`.
inline std::vector<std::string> QueryFile(const std::filesystem::path& file, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

}  // namespace tw::testing
