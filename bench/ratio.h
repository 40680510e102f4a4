// Ratios against a baseline measured in the same run: a benchmark program
// registers (benchmark, baseline) pairs and links kf_bench_ratio, whose main
// runs the benchmarks as usual and then prints each pair's time ratio.
#pragma once

#include <string>

namespace kf::bench {

// Reports `name`'s real time per iteration divided by `baseline`'s (full
// benchmark names, arguments included, e.g. "BM_HookTrigger/10").
int CompareTo(std::string name, std::string baseline);

}  // namespace kf::bench

#define KF_BENCH_RATIO_CAT2(a, b) a##b
#define KF_BENCH_RATIO_CAT(a, b) KF_BENCH_RATIO_CAT2(a, b)
#define KF_BENCH_RATIO(name, baseline) \
  [[maybe_unused]] static const int KF_BENCH_RATIO_CAT(kf_bench_ratio_, __LINE__) = ::kf::bench::CompareTo(name, baseline)
