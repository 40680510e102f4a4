// The model pipeline's cost over raw SQLite: saving a new model through the
// full pipeline (hooks bound, outside a transaction, so one transaction per
// row) against a raw prepared sqlite3 insert loop on the same pragmas.
// Also: bootstrapping an existing data folder.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_app.h"
#include "ratio.h"
#include "tw/core/app.h"

namespace fs = std::filesystem;
using namespace tw;
using kf::bench::FreshDir;

namespace {

class Item : public core::BaseModel {
 public:
  std::string title;
  int64_t n = 0;
  std::string TableName() const override { return "items"; }
  Result<db::ColumnMap> DBExport(core::App&) override {
    return db::ColumnMap{{"id", id}, {"title", title}, {"n", n}};
  }
};

constexpr const char* kSchema = "CREATE TABLE items (id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, n INTEGER NOT NULL)";

void BM_PipelineInsert(benchmark::State& state) {
  kf::bench::BenchApp b;
  auto& app = *b.app;
  (void)app.NonconcurrentDB().NewQuery(kSchema).Execute();
  // A few ordinary handlers, as a real app has.
  for (int i = 0; i < 3; ++i) {
    app.OnModelCreate().BindFunc([](core::ModelEvent& e) { return e.Next(); });
    app.OnModelAfterCreateSuccess().BindFunc([](core::ModelEvent& e) { return e.Next(); });
  }
  int64_t i = 0;
  for (auto _ : state) {
    Item item;
    item.id = "id" + std::to_string(i);
    item.title = "title";
    item.n = i++;
    if (!app.Save(item)) return state.SkipWithError("save failed");
  }
}

void BM_RawInsert(benchmark::State& state) {
  kf::bench::RawDB raw;
  raw.Exec(kSchema);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw.db, "INSERT INTO items (id, title, n) VALUES (?1, ?2, ?3)", -1, &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    std::string id = "id" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "title", 5, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, i++);
    if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError("insert failed");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

// Opening an existing, already initialised data folder.
void BM_BootstrapExisting(benchmark::State& state) {
  tw::migrations::Register();
  auto dir = FreshDir();
  core::BaseAppConfig cfg{.DataDir = (dir / "data").string()};
  {
    core::App first(cfg);
    (void)first.Bootstrap();
    (void)first.ClearBootstrap();
  }
  for (auto _ : state) {
    core::App app(cfg);
    if (!app.Bootstrap()) return state.SkipWithError("bootstrap failed");
    (void)app.ClearBootstrap();
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_PipelineInsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawInsert)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BootstrapExisting)->Unit(benchmark::kMillisecond);
KF_BENCH_RATIO("BM_PipelineInsert", "BM_RawInsert");
