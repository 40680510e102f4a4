// What a Hook costs over plain calls: triggering a hook whose 10 handlers each
// continue the chain with e.Next(), against calling 10 std::functions of the
// same shape in a loop (the baseline).
#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

#include "ratio.h"
#include "tw/tools/hook/hook.h"

namespace {

struct BenchEvent : tw::hook::Event {
  long counter = 0;
};

void BM_HookTrigger(benchmark::State& state) {
  tw::hook::Hook<BenchEvent> hook;
  for (int64_t i = 0; i < state.range(0); ++i) {
    hook.BindFunc([](BenchEvent& e) {
      ++e.counter;
      return e.Next();
    });
  }
  BenchEvent e;
  for (auto _ : state) {
    auto r = hook.Trigger(e);
    benchmark::DoNotOptimize(r);
  }
  if (e.counter != state.range(0) * static_cast<long>(state.iterations())) state.SkipWithError("handlers skipped");
}

void BM_DirectCalls(benchmark::State& state) {
  std::vector<tw::hook::HandlerFunc<BenchEvent>> fns;
  for (int64_t i = 0; i < state.range(0); ++i) {
    fns.emplace_back([](BenchEvent& e) -> tw::Result<> {
      ++e.counter;
      return tw::Ok();
    });
  }
  BenchEvent e;
  for (auto _ : state) {
    for (auto& f : fns) {
      auto r = f(e);
      if (!r) break;
      benchmark::DoNotOptimize(r);
    }
  }
  if (e.counter != state.range(0) * static_cast<long>(state.iterations())) state.SkipWithError("functions skipped");
}

}  // namespace

BENCHMARK(BM_DirectCalls)->Arg(10);
BENCHMARK(BM_HookTrigger)->Arg(10);
KF_BENCH_RATIO("BM_HookTrigger/10", "BM_DirectCalls/10");
