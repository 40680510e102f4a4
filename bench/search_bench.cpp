// The filter builder and the search provider.
// - Building a filter of five comparisons with the simple resolver (SQL
//   text and parameters rendered): parsed once and cached, against parsed
//   every time (a different literal in each text, so the cache never hits).
// - Provider page + count over 10,000 rows with a filter and a sort, against
//   the same two statements (as the provider ran them) stepped through the
//   SQLite C API on one connection with prepared statements: the ratio shows
//   how much of the provider's time is SQLite's own.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "ratio.h"
#include "tw/tools/db/builder.h"
#include "tw/tools/db/query.h"
#include "tw/tools/search/filter.h"
#include "tw/tools/search/provider.h"
#include "tw/tools/search/simple_field_resolver.h"

namespace {

using tw::search::SimpleFieldResolver;

const std::vector<std::string> kFields = {"id", "title", "n", "created", R"(^data\.[\w\.]+$)"};

std::string Filter(int literal) {
  return "title ~ 'abc' && n > " + std::to_string(literal) +
         " && (created >= '2024-01-01 00:00:00.000Z' || data.a.b = 'x') && id != ''";
}

void BM_FilterBuildCached(benchmark::State& state) {
  SimpleFieldResolver resolver(kFields);
  std::string filter = Filter(5);
  for (auto _ : state) {
    auto e = tw::search::BuildExpr(filter, resolver);
    tw::db::Params params;
    std::string sql = (*e)->Build(params);
    benchmark::DoNotOptimize(sql);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FilterBuildParsed(benchmark::State& state) {
  SimpleFieldResolver resolver(kFields);
  int i = 1000000;
  std::vector<std::string> filters;
  for (int k = 0; k < 4096; ++k) filters.push_back(Filter(i + k));
  size_t k = 0;
  for (auto _ : state) {
    // A text not in the cache (the cache keeps at most 500 entries).
    auto e = tw::search::BuildExpr(filters[k++ % filters.size()], resolver);
    tw::db::Params params;
    std::string sql = (*e)->Build(params);
    benchmark::DoNotOptimize(sql);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---------------------------------------------------------------- provider

struct Db {
  std::string dir, path;
  std::shared_ptr<tw::db::Pool> pool;
  std::vector<std::string> statements;  // as the provider ran them
  std::mutex mu;

  Db() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kf_search_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = dir + "/data.db";
    std::vector<std::string> init = {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                                     "PRAGMA temp_store = MEMORY", "PRAGMA cache_size = -32000"};
    pool = std::make_shared<tw::db::Pool>(
        path, [p = path, init] { return tw::db::Conn::Open(p, tw::db::Conn::DefaultFlags(), init); });
    pool->SetMaxIdleConns(4);
    tw::db::Builder db(pool);
    std::string sql =
        "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, n INTEGER, created TEXT, data JSON);"
        "CREATE INDEX idx_items_n ON items (n);"
        "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 10000) "
        "INSERT INTO items SELECT printf('id%05d', i), printf('title %d %s', i, substr('abcxyz', 1 + i % 4, 3)), "
        "i, printf('2024-01-%02d 10:00:00.000Z', 1 + i % 28), json_object('a', json_object('b', 'x')) FROM s;";
    if (!db.NewQuery(sql).Execute()) std::abort();
  }
  ~Db() {
    pool->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Db& Shared() {
  static Db db;
  return db;
}

tw::Result<tw::search::SearchResult> RunProvider(Db& d, std::vector<tw::db::Row>& rows) {
  SimpleFieldResolver resolver(kFields);
  tw::search::Provider p(resolver);
  p.Query(tw::db::Builder(d.pool).Select({"items.*"}).From("items"))
      .AddFilter("n > 2000 && title ~ 'abc'")
      .Sort(tw::search::ParseSortFromString("-created,n"))
      .Page(3)
      .PerPage(30);
  return p.Exec(rows);
}

void BM_ProviderPageCount(benchmark::State& state) {
  Db& d = Shared();
  std::vector<tw::db::Row> rows;
  for (auto _ : state) {
    auto r = RunProvider(d, rows);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = double(rows.size());
}

void BM_RawSqlitePageCount(benchmark::State& state) {
  Db& d = Shared();
  // Capture the two statements the provider runs, parameters inlined.
  d.statements.clear();
  d.pool->SetQueryLog([&d](std::chrono::nanoseconds, const std::string& sql) {
    std::lock_guard lock(d.mu);
    d.statements.push_back(sql);
  });
  std::vector<tw::db::Row> rows;
  if (!RunProvider(d, rows)) std::abort();
  d.pool->SetQueryLog(nullptr);

  sqlite3* db = nullptr;
  sqlite3_open_v2(d.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  sqlite3_exec(db, "PRAGMA cache_size = -32000; PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  std::vector<sqlite3_stmt*> stmts;
  for (const auto& s : d.statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, s.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
    stmts.push_back(st);
  }
  for (auto _ : state) {
    int64_t sink = 0;
    for (auto* st : stmts) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
          sink += sqlite3_column_type(st, c) == SQLITE_TEXT ? sqlite3_column_bytes(st, c) : sqlite3_column_int64(st, c);
        }
      }
      sqlite3_reset(st);
    }
    benchmark::DoNotOptimize(sink);
  }
  for (auto* st : stmts) sqlite3_finalize(st);
  sqlite3_close(db);
  state.counters["statements"] = double(d.statements.size());
}

}  // namespace

BENCHMARK(BM_FilterBuildCached);
BENCHMARK(BM_FilterBuildParsed);
BENCHMARK(BM_RawSqlitePageCount)->UseRealTime();
BENCHMARK(BM_ProviderPageCount)->UseRealTime();
KF_BENCH_RATIO("BM_FilterBuildParsed", "BM_FilterBuildCached");
KF_BENCH_RATIO("BM_ProviderPageCount/real_time", "BM_RawSqlitePageCount/real_time");
