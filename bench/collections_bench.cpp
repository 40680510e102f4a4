// The collections cache: FindCachedCollectionByNameOrId by name (in another
// letter case) and by id, with 5 and with 500 cached collections. The cache
// indexes ids and lower-cased names, so 500 should cost what 5 cost.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "ratio.h"
#include "tw/core/app.h"
#include "params_table.h"

namespace fs = std::filesystem;
using namespace tw;

namespace {

// A bootstrapped app whose cache holds `n` base collections "items_<i>"
// (ids "id_items_<i>").
struct CacheFixture {
  fs::path dir;
  std::unique_ptr<core::App> app;

  explicit CacheFixture(int n) {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("kf-bench-" + std::to_string(rd()));
    fs::create_directories(dir);
    app = std::make_unique<core::App>(core::BaseAppConfig{.DataDir = (dir / "data").string()});
    if (!app->Bootstrap()) return;
    auto created = app->NonconcurrentDB()
                       .NewQuery(
                           "CREATE TABLE {{_collections}} ("
                           "[[id]] TEXT PRIMARY KEY NOT NULL, [[system]] BOOLEAN DEFAULT FALSE NOT NULL, "
                           "[[type]] TEXT DEFAULT 'base' NOT NULL, [[name]] TEXT UNIQUE NOT NULL, "
                           "[[fields]] JSON DEFAULT '[]' NOT NULL, [[indexes]] JSON DEFAULT '[]' NOT NULL, "
                           "[[listRule]] TEXT, [[viewRule]] TEXT, [[createRule]] TEXT, [[updateRule]] TEXT, "
                           "[[deleteRule]] TEXT, [[options]] JSON DEFAULT '{}' NOT NULL, "
                           "[[created]] TEXT DEFAULT '' NOT NULL, [[updated]] TEXT DEFAULT '' NOT NULL)")
                       .Execute();
    if (!created) return;
    auto raw = app->UnsafeWithoutHooks();
    for (int i = 0; i < n; ++i) {
      auto c = core::NewBaseCollection("items_" + std::to_string(i), "id_items_" + std::to_string(i));
      if (!raw->Save(*c)) return;
    }
    ok = static_cast<bool>(app->ReloadCachedCollections());
  }
  ~CacheFixture() {
    (void)app->ClearBootstrap();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool ok = false;
};

void Lookup(benchmark::State& state, const std::string& key) {
  CacheFixture f(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    auto c = f.app->FindCachedCollectionByNameOrId(key);
    if (!c) return state.SkipWithError("not found");
    benchmark::DoNotOptimize(c);
  }
}

// The last collection of the list: the worst case for a scan, so a cache
// that scanned would show the 100-fold size difference.
void BM_CachedLookupByName(benchmark::State& state) { Lookup(state, "ITEMS_" + std::to_string(state.range(0) - 1)); }
void BM_CachedLookupById(benchmark::State& state) { Lookup(state, "id_items_" + std::to_string(state.range(0) - 1)); }

}  // namespace

BENCHMARK(BM_CachedLookupByName)->Arg(5)->Arg(500);
BENCHMARK(BM_CachedLookupById)->Arg(5)->Arg(500);
KF_BENCH_RATIO("BM_CachedLookupByName/500", "BM_CachedLookupByName/5");
KF_BENCH_RATIO("BM_CachedLookupById/500", "BM_CachedLookupById/5");
