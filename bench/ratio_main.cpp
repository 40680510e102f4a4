// main() for benchmark programs: runs the selected benchmarks with the
// console reporter, then prints "name / baseline = ratio" for every pair
// registered with KF_BENCH_RATIO whose two sides both ran. With repetitions
// the median of the runs is compared.
#include "ratio.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace kf::bench {
namespace {

std::vector<std::pair<std::string, std::string>>& Pairs() {
  static std::vector<std::pair<std::string, std::string>> pairs;
  return pairs;
}

// Console output as usual (coloured on a terminal), plus each run's seconds
// per iteration: the iteration runs, and the "median" aggregate for when only
// aggregates are reported.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      double s = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      if (r.run_type == Run::RT_Iteration) {
        seconds_[r.run_name.str()].push_back(s);
      } else if (r.aggregate_name == "median") {
        medians_[r.run_name.str()] = s;
      }
    }
  }

  bool Median(const std::string& name, double& out) const {
    if (auto m = medians_.find(name); m != medians_.end()) {
      out = m->second;
      return true;
    }
    auto it = seconds_.find(name);
    if (it == seconds_.end() || it->second.empty()) return false;
    auto v = it->second;
    std::sort(v.begin(), v.end());
    out = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return true;
  }

 private:
  std::map<std::string, std::vector<double>> seconds_;
  std::map<std::string, double> medians_;
};

}  // namespace

int CompareTo(std::string name, std::string baseline) {
  Pairs().emplace_back(std::move(name), std::move(baseline));
  return 0;
}

}  // namespace kf::bench

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  kf::bench::Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  bool header = false;
  for (const auto& [name, baseline] : kf::bench::Pairs()) {
    double t = 0, b = 0;
    if (!recorder.Median(name, t) || !recorder.Median(baseline, b) || b <= 0) continue;
    if (!header) {
      std::printf("\nRatios against the baseline measured in this run (real time per iteration):\n");
      header = true;
    }
    std::printf("  %s / %s = %.2f  (%.1f ns vs %.1f ns)\n", name.c_str(), baseline.c_str(), t / b, t * 1e9,
                b * 1e9);
  }
  return 0;
}
