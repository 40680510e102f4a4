// Bootstrap of a fresh data folder with the system migrations, against
// creating the same two database files with one SQL script through sqlite3.
//
// Unit: a new App on an empty folder, Bootstrap (both databases opened,
// eight system migrations in one transaction per database: system tables,
// six collections saved through the full collection pipeline with their
// record tables and indexes, the settings row) and ClearBootstrap.
// Baseline: the schema and rows that bootstrap leaves behind (taken from a
// reference folder made once at start-up), replayed as one script per
// database through sqlite3 with the same pragmas, in one transaction each.
// Creating and removing the folder is outside the timing in both.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>

#include "bench_app.h"
#include "ratio.h"
#include "tw/core/app.h"
#include "tw/migrations/register.h"

namespace fs = std::filesystem;

using kf::bench::FreshDir;

namespace {

constexpr const char* kPragmas =
    "PRAGMA busy_timeout = 10000; PRAGMA journal_mode = WAL; PRAGMA journal_size_limit = 200000000; "
    "PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY; PRAGMA cache_size = -32000;";

// The statements that recreate `file`: its schema (tables, then indexes)
// and every row, as one script.
std::string DumpScript(const fs::path& file) {
  std::string script;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return script;
  auto each = [&](const std::string& sql, const std::function<void(sqlite3_stmt*)>& fn) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return;
    while (sqlite3_step(st) == SQLITE_ROW) fn(st);
    sqlite3_finalize(st);
  };
  std::vector<std::string> tables;
  each("SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid",
       [&](sqlite3_stmt* st) {
         tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
         script += reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
         script += ";\n";
       });
  each("SELECT sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid",
       [&](sqlite3_stmt* st) {
         script += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
         script += ";\n";
       });
  for (const auto& t : tables) {
    each("SELECT * FROM \"" + t + "\"", [&](sqlite3_stmt* st) {
      std::string row = "INSERT INTO \"" + t + "\" VALUES(";
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) row += ",";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row += "NULL"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
          default: {
            char* q = sqlite3_mprintf("%Q", reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
            row += q;
            sqlite3_free(q);
          }
        }
      }
      script += row + ");\n";
    });
  }
  sqlite3_close(db);
  return script;
}

struct Reference {
  std::string data, aux;
  bool ok = false;
  Reference() {
    tw::migrations::Register();
    auto dir = FreshDir();
    {
      tw::core::App app(tw::core::BaseAppConfig{.DataDir = (dir / "data").string()});
      ok = static_cast<bool>(app.Bootstrap());
      (void)app.ClearBootstrap();
    }
    data = DumpScript(dir / "data" / "data.db");
    aux = DumpScript(dir / "data" / "auxiliary.db");
    fs::remove_all(dir);
  }
};

const Reference& Ref() {
  static const Reference ref;
  return ref;
}

void BM_BootstrapFreshFolder(benchmark::State& state) {
  if (!Ref().ok) return state.SkipWithError("reference bootstrap failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = FreshDir();
    state.ResumeTiming();
    {
      tw::core::App app(tw::core::BaseAppConfig{.DataDir = (dir / "data").string()});
      if (!app.Bootstrap()) state.SkipWithError("bootstrap failed");
      (void)app.ClearBootstrap();
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

bool RunScript(const fs::path& file, const std::string& script) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = sqlite3_exec(db, kPragmas, nullptr, nullptr, nullptr) == SQLITE_OK &&
            sqlite3_exec(db, ("BEGIN;\n" + script + "COMMIT;").c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

void BM_SqlScriptFreshFolder(benchmark::State& state) {
  const auto& ref = Ref();
  if (!ref.ok) return state.SkipWithError("reference bootstrap failed");
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = FreshDir();
    state.ResumeTiming();
    fs::create_directories(dir / "data");
    if (!RunScript(dir / "data" / "data.db", ref.data) || !RunScript(dir / "data" / "auxiliary.db", ref.aux)) {
      state.SkipWithError("script failed");
    }
    state.PauseTiming();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
}

}  // namespace

BENCHMARK(BM_BootstrapFreshFolder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqlScriptFreshFolder)->Unit(benchmark::kMillisecond);
KF_BENCH_RATIO("BM_BootstrapFreshFolder", "BM_SqlScriptFreshFolder");
