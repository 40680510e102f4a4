// The cost of a collection save that creates or alters its record table,
// against running the same DDL statements directly through sqlite3 in one
// transaction on the same pragmas.
//
// Units: saving a new base collection with 30 fields and 3 indexes through
// the full pipeline (defaults, validation, _collections row, table and
// indexes, cache reload); altering it (rename 2 fields, add 3, drop 3),
// which also drops and recreates the indexes. Baselines: the statements the
// sync issues for each, executed raw.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "ratio.h"
#include "tw/core/app.h"
#include "tw/core/field_text.h"
#include "params_table.h"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::core;

namespace {

constexpr int kFields = 30;

fs::path FreshDir() {
  std::random_device rd;
  auto p = fs::temp_directory_path() / ("kf-bench-" + std::to_string(rd()));
  fs::create_directories(p);
  return p;
}

constexpr const char* kCollectionsSchema =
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
  std::unique_ptr<App> app;

  BenchApp() {
    app = std::make_unique<App>(BaseAppConfig{.DataDir = (dir / "data").string()});
    if (!app->Bootstrap()) return;
    (void)app->NonconcurrentDB().NewQuery(kCollectionsSchema).Execute();
    (void)app->ReloadCachedCollections();
  }
  ~BenchApp() {
    (void)app->ClearBootstrap();
    fs::remove_all(dir);
  }
};

CollectionPtr NewBenchCollection(const std::string& name) {
  auto c = NewBaseCollection(name);
  for (int i = 0; i < kFields; ++i) {
    auto f = std::make_shared<TextField>();
    f->SetName("f" + std::to_string(i));
    c->fields.Add(f);
  }
  c->indexes = {
      fmt::format("CREATE INDEX idx_{0}_a ON {0} (f0)", name),
      fmt::format("CREATE UNIQUE INDEX idx_{0}_b ON {0} (f1, f2)", name),
      fmt::format("CREATE INDEX idx_{0}_c ON {0} (f8) WHERE f8 != ''", name),
  };
  return c;
}

// Renames f3 and f4, drops f5, f6 and f7, adds n0, n1 and n2.
void Alter(Collection& c) {
  c.fields.GetByName("f3")->SetName("r3");
  c.fields.GetByName("f4")->SetName("r4");
  for (const char* n : {"f5", "f6", "f7"}) c.fields.RemoveByName(n);
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_shared<TextField>();
    f->SetName("n" + std::to_string(i));
    c.fields.Add(f);
  }
}

void BM_SaveNewCollection(benchmark::State& state) {
  BenchApp b;
  if (!b.app->IsBootstrapped()) return state.SkipWithError("bootstrap failed");
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = NewBenchCollection("bench" + std::to_string(n++));
    state.ResumeTiming();
    if (auto r = b.app->Save(*c); !r) return state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    if (auto r = b.app->Delete(*c); !r) return state.SkipWithError(r.error().message().c_str());
    state.ResumeTiming();
  }
}

void BM_AlterCollection(benchmark::State& state) {
  BenchApp b;
  if (!b.app->IsBootstrapped()) return state.SkipWithError("bootstrap failed");
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto c = NewBenchCollection("bench" + std::to_string(n++));
    if (auto r = b.app->Save(*c); !r) return state.SkipWithError(r.error().message().c_str());
    Alter(*c);
    state.ResumeTiming();
    if (auto r = b.app->Save(*c); !r) return state.SkipWithError(r.error().message().c_str());
    state.PauseTiming();
    if (auto r = b.app->Delete(*c); !r) return state.SkipWithError(r.error().message().c_str());
    state.ResumeTiming();
  }
}

// ---------------------------------------------------------------- raw baselines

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

std::string CreateSql(const std::string& t) {
  std::string sql = "BEGIN IMMEDIATE; CREATE TABLE \"" + t +
                    "\" (\"id\" TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL";
  for (int i = 0; i < kFields; ++i) sql += fmt::format(", \"f{}\" TEXT DEFAULT '' NOT NULL", i);
  sql += ");";
  sql += fmt::format("CREATE INDEX `idx_{0}_a` ON `{0}` (`f0`);", t);
  sql += fmt::format("CREATE UNIQUE INDEX `idx_{0}_b` ON `{0}` (\n  `f1`,\n  `f2`\n);", t);
  sql += fmt::format("CREATE INDEX `idx_{0}_c` ON `{0}` (`f8`) WHERE f8 != '';", t);
  return sql + "COMMIT;";
}

// The statements the sync issues for Alter(): indexes dropped, columns
// dropped, renamed and added under temporary names, renamed to their final
// names, indexes recreated.
std::string AlterSql(const std::string& t) {
  std::string sql = "BEGIN IMMEDIATE;";
  for (const char* i : {"a", "b", "c"}) sql += fmt::format("DROP INDEX IF EXISTS \"idx_{}_{}\";", t, i);
  for (const char* c : {"f5", "f6", "f7"}) sql += fmt::format("ALTER TABLE \"{}\" DROP COLUMN \"{}\";", t, c);
  sql += fmt::format("ALTER TABLE \"{0}\" RENAME COLUMN \"f3\" TO \"r3tmp01\";", t);
  sql += fmt::format("ALTER TABLE \"{0}\" RENAME COLUMN \"f4\" TO \"r4tmp01\";", t);
  for (int i = 0; i < 3; ++i) {
    sql += fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"n{}tmp01\" TEXT DEFAULT '' NOT NULL;", t, i);
  }
  for (const char* c : {"r3", "r4", "n0", "n1", "n2"}) {
    sql += fmt::format("ALTER TABLE \"{0}\" RENAME COLUMN \"{1}tmp01\" TO \"{1}\";", t, c);
  }
  sql += fmt::format("CREATE INDEX `idx_{0}_a` ON `{0}` (`f0`);", t);
  sql += fmt::format("CREATE UNIQUE INDEX `idx_{0}_b` ON `{0}` (\n  `f1`,\n  `f2`\n);", t);
  sql += fmt::format("CREATE INDEX `idx_{0}_c` ON `{0}` (`f8`) WHERE f8 != '';", t);
  return sql + "COMMIT;";
}

void BM_RawCreateDDL(benchmark::State& state) {
  RawDB raw;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string t = "bench" + std::to_string(n++);
    std::string sql = CreateSql(t);
    state.ResumeTiming();
    if (!raw.Exec(sql)) return state.SkipWithError(sqlite3_errmsg(raw.db));
    state.PauseTiming();
    raw.Exec("DROP TABLE \"" + t + "\"");
    state.ResumeTiming();
  }
}

void BM_RawAlterDDL(benchmark::State& state) {
  RawDB raw;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string t = "bench" + std::to_string(n++);
    if (!raw.Exec(CreateSql(t))) return state.SkipWithError(sqlite3_errmsg(raw.db));
    std::string sql = AlterSql(t);
    state.ResumeTiming();
    if (!raw.Exec(sql)) return state.SkipWithError(sqlite3_errmsg(raw.db));
    state.PauseTiming();
    raw.Exec("DROP TABLE \"" + t + "\"");
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_SaveNewCollection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCreateDDL)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlterCollection)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawAlterDDL)->Unit(benchmark::kMicrosecond);

KF_BENCH_RATIO("BM_SaveNewCollection", "BM_RawCreateDDL");
KF_BENCH_RATIO("BM_AlterCollection", "BM_RawAlterDDL");
