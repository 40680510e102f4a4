// Matching registered cron expressions against one tick: Cron::DueJobs
// over 10,000 jobs (a mix of wildcards, steps, ranges, lists and macros),
// reported per expression. Baseline: the same number of Schedule::IsDue
// calls on a plain vector, without the scheduler's lock and the copies of
// the due jobs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "ratio.h"
#include "tw/tools/cron/cron.h"

namespace {

using namespace std::chrono;

constexpr int kJobs = 10000;

std::string Expression(int i) {
  static const char* kShapes[] = {"* * * * *",      "*/15 * * * *", "5-20/5 * * * *", "0 0 13 * 5",
                                  "1,2,5-7 3 * * *", "@hourly",      "0 12 * 6 1-5",   "@daily",
                                  "*/7 */2 1-15 * *", "59 23 31 12 6"};
  return kShapes[i % 10];
}

const system_clock::time_point kTick = sys_days(year(2026) / 2 / 13) + hours(12);

void BM_CronDueJobs(benchmark::State& state) {
  tw::cron::Cron c;
  for (int i = 0; i < kJobs; ++i) c.MustAdd("job" + std::to_string(i), Expression(i), [] {});
  size_t due = 0;
  for (auto _ : state) {
    auto jobs = c.DueJobs(kTick);
    due = jobs.size();
    benchmark::DoNotOptimize(jobs);
  }
  state.counters["due"] = double(due);
  state.counters["per_expr_ns"] =
      benchmark::Counter(double(kJobs), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ScheduleIsDueLoop(benchmark::State& state) {
  std::vector<tw::cron::Schedule> schedules;
  for (int i = 0; i < kJobs; ++i) schedules.push_back(*tw::cron::Schedule::Parse(Expression(i)));
  for (auto _ : state) {
    const auto m = tw::cron::NewMoment(kTick, tw::cron::Timezone::UTC());
    size_t due = 0;
    for (const auto& s : schedules) due += s.IsDue(m);
    benchmark::DoNotOptimize(due);
  }
}

void BM_ParseExpression(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    auto s = tw::cron::Schedule::Parse(Expression(i++));
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BM_ScheduleIsDueLoop);
BENCHMARK(BM_CronDueJobs);
BENCHMARK(BM_ParseExpression);
KF_BENCH_RATIO("BM_CronDueJobs", "BM_ScheduleIsDueLoop");
