// The collections cache: FindCachedCollectionByNameOrId by name (in another
// letter case) and by id, with 5 and with 500 cached collections. The cache
// indexes ids and lower-cased names, so 500 should cost what 5 cost.
#include <benchmark/benchmark.h>


#include "bench_app.h"
#include "ratio.h"
#include "tw/core/app.h"

using namespace tw;

namespace {

// A bootstrapped app whose cache holds `n` base collections "items_<i>"
// (ids "id_items_<i>") besides the system ones.
struct CacheFixture {
  kf::bench::BenchApp b;

  explicit CacheFixture(int n) {
    auto raw = b.app->UnsafeWithoutHooks();
    for (int i = 0; i < n; ++i) {
      auto c = core::NewBaseCollection("items_" + std::to_string(i), "id_items_" + std::to_string(i));
      if (!raw->Save(*c)) return;
    }
    ok = static_cast<bool>(b.app->ReloadCachedCollections());
  }

  bool ok = false;
};

void Lookup(benchmark::State& state, const std::string& key) {
  CacheFixture f(static_cast<int>(state.range(0)));
  if (!f.ok) return state.SkipWithError("fixture failed");
  for (auto _ : state) {
    auto c = f.b.app->FindCachedCollectionByNameOrId(key);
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
