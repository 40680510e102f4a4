// The db layer against its baselines, measured in the same run:
//  - point selects by primary key on a read Pool from 1 and 2 threads (the
//    2-thread / 1-thread throughput ratio; the target is at least 1.6 on two
//    cores), and a raw sqlite3 point select for the layer's own cost;
//  - inserts through the Query layer (statement cache, autocommit: one
//    transaction per row) against a raw prepared sqlite3 insert loop.
// Connections use the application's pragmas (WAL, synchronous NORMAL, ...).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>

#include "tw/tools/db/builder.h"

namespace {

using namespace tw::db;

// Point selects draw ids from 1 to kRows, and Setup seeds exactly those ids, so every lookup
// should find its row.
constexpr int kRows = 10000;

// MakePool and RawOpen both apply this list, so the layer and the raw baselines differ only in the
// code around each statement.
const std::vector<std::string> kPragmas = {
    "PRAGMA busy_timeout = 10000", "PRAGMA journal_mode = WAL",  "PRAGMA synchronous = NORMAL",
    "PRAGMA foreign_keys = ON",    "PRAGMA temp_store = MEMORY", "PRAGMA cache_size = -32000",
};

// Setup builds this once, before any benchmark runs, and every benchmark reads it; reads serves
// the point selects, writes the Query-layer inserts.
struct Env {
  std::string dir, path;
  std::shared_ptr<Pool> reads, writes;
};
// Null until Setup assigns it; MakePool and RawOpen dereference it, so they can only run after
// that assignment.
Env* env = nullptr;

std::shared_ptr<Pool> MakePool(int maxOpen, int maxIdle) {
  auto path = env->path;
  // The connection factory captures its own copy of the path.
  auto pool = std::make_shared<Pool>(path, [path] { return Conn::Open(path, Conn::DefaultFlags(), kPragmas); });
  pool->SetMaxOpenConns(maxOpen);
  pool->SetMaxIdleConns(maxIdle);
  return pool;
}

sqlite3* RawOpen() {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(env->path.c_str(), &db, Conn::DefaultFlags(), nullptr) != SQLITE_OK) std::abort();
  for (const auto& p : kPragmas) sqlite3_exec(db, p.c_str(), nullptr, nullptr, nullptr);
  return db;
}

// mkdtemp replaces the XXXXXX in tmpl in place, so tmpl holds the created folder's name
// afterwards.
void Setup() {
  char tmpl[] = "/tmp/db_bench_XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  env = new Env{tmpl, std::string(tmpl) + "/data.db", nullptr, nullptr};
  env->reads = MakePool(0, 4);
  // The write pool is held to one connection.
  env->writes = MakePool(1, 1);
  Builder db(env->writes);
  // Any failed setup step exits with status 1; the benchmarks would otherwise run against missing
  // tables or rows.
  auto ok = [](const auto& r) {
    if (!r) {
      std::fprintf(stderr, "setup: %s\n", r.error().message().c_str());
      std::exit(1);
    }
  };
  ok(db.CreateTable("items", {{"id", "INTEGER PRIMARY KEY"}, {"name", "TEXT NOT NULL"}, {"n", "INT"}}).Execute());
  ok(db.CreateTable("log", {{"id", "INTEGER PRIMARY KEY"}, {"a", "INT"}, {"b", "TEXT"}}).Execute());
  // BM_InsertRaw gets its own table, so neither insert benchmark grows the table the other one
  // writes.
  ok(db.CreateTable("log_raw", {{"id", "INTEGER PRIMARY KEY"}, {"a", "INT"}, {"b", "TEXT"}}).Execute());
  // The seed rows go in under one transaction, so 10,000 rows commit once instead of once per row.
  auto tx = env->writes->Begin();
  ok(tx);
  Builder txdb(*tx);
  for (int i = 1; i <= kRows; ++i) {
    // Row 3, for example, gets name "item 3" and n 21.
    ok(txdb.Insert("items", {{"id", i}, {"name", "item " + std::to_string(i)}, {"n", i * 7}}).Execute());
  }
  ok((*tx)->Commit());
}

// Each thread's own operations per second; Google Benchmark sums counters
// over the threads, so "ops/s" is the run's total throughput.
void Finish(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  // Wall time since the benchmark's loop began; a zero span reports 0 rather than dividing by
  // zero. For example, 50,000 iterations in 0.5 s give 100,000 ops/s for that thread.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.counters["ops/s"] = benchmark::Counter(secs > 0 ? double(state.iterations()) / secs : 0);
}

void BM_PointSelect(benchmark::State& state) {
  Builder db(env->reads);
  // The seed is thread index plus one, so the two threads walk different id sequences, and each
  // sequence repeats from run to run.
  std::mt19937 rng(unsigned(state.thread_index()) + 1);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // rng() % kRows gives 0 to 9999; adding one maps it onto the seeded ids 1 to 10000.
    int64_t id = int64_t(rng() % kRows) + 1;
    auto row = db.NewQuery("SELECT * FROM {{items}} WHERE [[id]]={:id}").Bind({{"id", id}}).One();
    // Checking the returned id counts a wrong row as a failure, not just a missing one.
    if (!row || row->Int("id") != id) {
      state.SkipWithError("point select failed");
      break;
    }
    benchmark::DoNotOptimize(row);
  }
  Finish(state, start);
}
// Two runs, named .../threads:1 and .../threads:2, which Recorder and the ratios key on; real time
// is what makes per-thread rates sum to wall-clock throughput.
BENCHMARK(BM_PointSelect)->Threads(1)->Threads(2)->UseRealTime()->MinTime(0.5);

void BM_PointSelectRaw(benchmark::State& state) {
  // Each thread opens its own connection and prepares its own statement, so the threads share
  // neither.
  sqlite3* db = RawOpen();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM \"items\" WHERE \"id\"=?", -1, &st, nullptr);
  std::mt19937 rng(unsigned(state.thread_index()) + 1);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int64_t id = int64_t(rng() % kRows) + 1;
    sqlite3_bind_int64(st, 1, id);
    if (sqlite3_step(st) != SQLITE_ROW || sqlite3_column_int64(st, 0) != id) {
      state.SkipWithError("raw point select failed");
      break;
    }
    // All three columns are read, matching the full row that SELECT * builds on the layer's side.
    std::string name(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_bytes(st, 1));
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(sqlite3_column_int64(st, 2));
    // Without the reset, the next step would return SQLITE_DONE, not the next row.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  Finish(state, start);
}
BENCHMARK(BM_PointSelectRaw)->Threads(1)->Threads(2)->UseRealTime()->MinTime(0.5);

void BM_InsertQuery(benchmark::State& state) {
  Builder db(env->writes);
  int64_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto r = db.Insert("log", {{"a", ++i}, {"b", "some text payload"}}).Execute();
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
  Finish(state, start);
}
// No Threads() call, yet Recorder still keys this as BM_InsertQuery/threads:1 because the run's
// thread count is 1.
BENCHMARK(BM_InsertQuery)->UseRealTime()->MinTime(0.5);

void BM_InsertRaw(benchmark::State& state) {
  sqlite3* db = RawOpen();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO \"log_raw\" (\"a\", \"b\") VALUES (?, ?)", -1, &st, nullptr);
  int64_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, ++i);
    sqlite3_bind_text(st, 2, "some text payload", -1, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  Finish(state, start);
}
BENCHMARK(BM_InsertRaw)->UseRealTime()->MinTime(0.5);

// Console output as usual, plus each run's throughput for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  // Errored runs and aggregate rows (mean, median, stddev across repetitions) are skipped, so only
  // per-repetition values enter rates and the median is computed here.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      auto it = r.counters.find("ops/s");
      if (it == r.counters.end()) continue;
      // Only the function name and thread count form the key; other name parts are dropped so the
      // key matches the strings main passes to Ratio.
      std::string name = r.run_name.function_name + "/threads:" + std::to_string(r.threads);
      rates[name].push_back(it->second.value);
    }
  }
  // The median over the repetitions.
  std::optional<double> Rate(const std::string& name) const {
    auto it = rates.find(name);
    if (it == rates.end() || it->second.empty()) return std::nullopt;
    // Copied so sorting leaves the stored values untouched and Rate stays const.
    auto v = it->second;
    std::sort(v.begin(), v.end());
    // With five repetitions this is v[2]; for four sorted values {1,2,3,5} it averages the middle
    // two: (2+3)/2 = 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  std::map<std::string, std::vector<double>> rates;
};

void Ratio(const Recorder& rec, const char* what, const std::string& a, const std::string& b, const char* note) {
  auto x = rec.Rate(a), y = rec.Rate(b);
  // A missing rate (benchmark filtered out or failed) or a non-positive divisor skips the line
  // instead of printing a bogus ratio.
  if (!x || !y || *y <= 0) return;
  std::printf("  %-52s %6.2f   (%.0f/s vs %.0f/s)%s\n", what, *x / *y, *x, *y, note);
}

}  // namespace

int main(int argc, char** argv) {
  // Unless told otherwise: five repetitions of each benchmark, interleaved
  // in random order so that a busy moment on the machine does not land on
  // one side of a ratio only; ratios compare medians.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true";
  bool given = false;
  // Any repetitions flag from the caller suppresses both defaults, so interleaving is then off
  // unless asked for too.
  for (int i = 1; i < argc; ++i) given |= std::string_view(argv[i]).starts_with("--benchmark_repetitions");
  if (!given) {
    args.push_back(reps.data());
    args.push_back(interleave.data());
  }
  // argc excludes the terminating null entry, which makes args look like a real argv.
  argc = int(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Setup runs after flag parsing and before any benchmark, since every benchmark reads env.
  Setup();
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();

  std::printf("\nRatios of total throughput (operations per second, medians) measured in this run:\n");
  Ratio(rec, "point select, Pool, 2 threads / 1 thread", "BM_PointSelect/threads:2", "BM_PointSelect/threads:1",
        "  target >= 1.6");
  Ratio(rec, "point select, raw sqlite3, 2 threads / 1 thread", "BM_PointSelectRaw/threads:2",
        "BM_PointSelectRaw/threads:1", "  (what SQLite allows here)");
  Ratio(rec, "point select, Query layer / raw sqlite3 (1 thread)", "BM_PointSelect/threads:1",
        "BM_PointSelectRaw/threads:1", "");
  Ratio(rec, "insert (autocommit), Query layer / raw sqlite3", "BM_InsertQuery/threads:1", "BM_InsertRaw/threads:1",
        "");

  // Both pools are closed before the folder holding the database and its WAL files is removed.
  env->reads->Close();
  env->writes->Close();
  std::filesystem::remove_all(env->dir);
  return 0;
}
