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

#include <fmt/format.h>

#include "bench_app.h"
#include "ratio.h"
#include "tw/core/app.h"
#include "tw/core/field_text.h"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::core;
using kf::bench::BenchApp;
using kf::bench::RawDB;

namespace {

constexpr int kFields = 30;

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
