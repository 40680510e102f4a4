// Shared fixtures of the benchmark programs: a fresh temporary folder, an
// app bootstrapped over it with the system migrations (so every system
// table is the real one), and a bare sqlite3 connection opened with the
// app's pragmas for raw baselines.
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "tw/core/app.h"
#include "tw/core/field_relation.h"
#include "tw/migrations/register.h"

namespace kf::bench {

namespace fs = std::filesystem;

inline fs::path FreshDir() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("kf-bench-" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

struct BenchApp {
  fs::path dir = FreshDir();
  std::unique_ptr<tw::core::App> app;

  BenchApp() {
    tw::migrations::Register();
    app = std::make_unique<tw::core::App>(tw::core::BaseAppConfig{.DataDir = (dir / "data").string()});
    if (auto r = app->Bootstrap(); !r) {
      std::fprintf(stderr, "bootstrap failed: %s\n", r.error().message().c_str());
      std::abort();  // nothing to measure without it
    }
  }
  ~BenchApp() {
    (void)app->ClearBootstrap();
    fs::remove_all(dir);
  }
};

// A field of type F named `name`.
template <class F>
tw::core::FieldPtr Named(std::string name) {
  auto f = std::make_shared<F>();
  f->SetName(std::move(name));
  return f;
}

// A single relation to the collection with id `target`.
inline tw::core::FieldPtr Relation(std::string name, const std::string& target) {
  auto f = std::make_shared<tw::core::RelationField>();
  f->SetName(std::move(name));
  f->collectionId = target;
  f->maxSelect = 1;
  return f;
}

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
