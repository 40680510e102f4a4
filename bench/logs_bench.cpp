// The app logger under load, 100,000 entries from 4 threads:
//  - the logging threads' cost per entry (the call returns once the entry is
//    queued), against building the same entry and dropping it;
//  - the writer's rate into `_logs` (4 threads log, then Flush waits until
//    every entry is stored), against raw prepared sqlite3 inserts of the same
//    rows in transactions of 200, with ordered ids (/0, what the writer
//    uses) and with uniformly random ids (/1). Messages are view request
//    lines with random record ids, as under real traffic.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "bench_app.h"
#include "ratio.h"
#include "tw/core/app.h"
#include "tw/tools/json/json.h"
#include "tw/tools/logger/data.h"
#include "tw/tools/security/random.h"

namespace fs = std::filesystem;
using namespace tw;

namespace {

constexpr int kThreads = 4;
constexpr int kEntries = 100000;
constexpr int kPerThread = kEntries / kThreads;

using kf::bench::BenchApp;
using kf::bench::FreshDir;

// One bootstrapped app, shared by the benchmarks.
BenchApp& Shared() {
  static BenchApp b;
  return b;
}

// A view's request line: one of 10,000 record ids, drawn at random, so the
// message index takes rows at random places as it does under real traffic.
const std::string& Message(int i) {
  static const std::vector<std::string> messages = [] {
    std::mt19937 rng(42);
    const std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> out(10000);
    for (auto& m : out) {
      m = "GET /api/collections/posts/records/";
      for (int k = 0; k < 15; ++k) m += alphabet[rng() % alphabet.size()];
    }
    return out;
  }();
  return messages[(uint64_t(i) * 2654435761u) % messages.size()];
}

// What a request entry carries.
logger::Attrs RequestAttrs(int i) {
  return {{"type", "request"},
          {"execTime", 1.25},
          {"url", "/api/collections/posts/records?page=" + std::to_string(i)},
          {"method", "GET"},
          {"status", 200},
          {"referer", "http://localhost:5173/"},
          {"userAgent", "Mozilla/5.0 (X11; Linux x86_64)"},
          {"auth", "users"},
          {"userIP", "203.0.113.7"},
          {"remoteIP", "127.0.0.1"}};
}

// Per-call latency on the logging threads, in ns.
struct Latencies {
  std::vector<int64_t> ns;
  void Report(benchmark::State& state) {
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = benchmark::Counter(double(ns[ns.size() / 2]), benchmark::Counter::kAvgThreads);
    state.counters["p99_ns"] = benchmark::Counter(double(ns[ns.size() * 99 / 100]), benchmark::Counter::kAvgThreads);
    state.counters["max_ns"] = benchmark::Counter(double(ns.back()), benchmark::Counter::kAvgThreads);
  }
};

template <class F>
void TimedCalls(benchmark::State& state, F call) {
  Latencies lat;
  lat.ns.reserve(kPerThread);
  int i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    call(i++);
    lat.ns.push_back((std::chrono::steady_clock::now() - t0).count());
  }
  lat.Report(state);
}

void BM_LogCall(benchmark::State& state) {
  auto& b = Shared();
  const uint64_t droppedBefore = b.app->LogsHandler().Dropped();
  TimedCalls(state, [&](int i) { b.app->Logger().Info(Message(i), RequestAttrs(i)); });
  if (state.thread_index() == 0) {
    state.counters["dropped"] = double(b.app->LogsHandler().Dropped() - droppedBefore);
  }
}

void BM_BuildEntryOnly(benchmark::State& state) {
  TimedCalls(state, [](int i) {
    logger::Log l{std::chrono::system_clock::now(), logger::Level::Info, Message(i), RequestAttrs(i)};
    benchmark::DoNotOptimize(l);
  });
}

// Let the writer store what the previous run queued before the next one.
void DrainWriter(const benchmark::State&) { Shared().app->LogsHandler().Flush(); }

void BM_WriterThroughput(benchmark::State& state) {
  auto& b = Shared();
  auto& app = *b.app;
  for (auto _ : state) {
    state.PauseTiming();
    app.LogsHandler().Flush();
    (void)app.AuxNonconcurrentDB().NewQuery("DELETE FROM _logs").Execute();
    state.ResumeTiming();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&app] {
        for (int i = 0; i < kPerThread; ++i) app.Logger().Info(Message(i), RequestAttrs(i));
      });
    }
    for (auto& t : threads) t.join();
    app.LogsHandler().Flush();
  }
  auto stored = app.AuxConcurrentDB().NewQuery("SELECT COUNT(*) FROM _logs").Scalar();
  state.counters["stored"] = stored ? double(stored->AsInt()) : -1;
  state.SetItemsProcessed(state.iterations() * kEntries);
}

// The same rows through one raw prepared statement, 200 per transaction.
void BM_RawBatchedInsert(benchmark::State& state) {
  auto dir = FreshDir();
  sqlite3* db = nullptr;
  sqlite3_open((dir / "raw.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA busy_timeout=10000; PRAGMA journal_mode=WAL; PRAGMA journal_size_limit=200000000;"
               "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA temp_store=MEMORY;"
               "PRAGMA cache_size=-32000;"
               "CREATE TABLE _logs (id TEXT PRIMARY KEY NOT NULL, level INTEGER DEFAULT 0 NOT NULL,"
               " message TEXT DEFAULT '' NOT NULL, data JSON DEFAULT '{}' NOT NULL, created TEXT NOT NULL);"
               "CREATE INDEX idx_logs_level ON _logs (level); CREATE INDEX idx_logs_message ON _logs (message);"
               "CREATE INDEX idx_logs_created_hour ON _logs (strftime('%Y-%m-%d %H:00:00', created));",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO _logs (id, level, message, data, created) VALUES (?1, ?2, ?3, ?4, ?5)", -1, &st,
                     nullptr);
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3_exec(db, "DELETE FROM _logs", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    for (int i = 0; i < kEntries; ++i) {
      if (i % 200 == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      std::string id = state.range(0) ? security::PseudorandomStringWithAlphabet(15, "abcdefghijklmnopqrstuvwxyz0123456789")
                                      : "r" + std::to_string(n++);
      std::string data = json::Serialize(logger::DataToJSON(RequestAttrs(i)));
      std::string created = types::DateTime::Now().String();
      sqlite3_bind_text(st, 1, id.c_str(), int(id.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(st, 2, 0);
      sqlite3_bind_text(st, 3, Message(i).c_str(), int(Message(i).size()), SQLITE_STATIC);
      sqlite3_bind_text(st, 4, data.c_str(), int(data.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 5, created.c_str(), int(created.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError("insert failed");
      sqlite3_reset(st);
      if (i % 200 == 199) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_BuildEntryOnly)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime();
BENCHMARK(BM_LogCall)->Threads(kThreads)->Iterations(kPerThread)->UseRealTime()->Teardown(DrainWriter);
BENCHMARK(BM_RawBatchedInsert)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriterThroughput)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

KF_BENCH_RATIO("BM_LogCall/iterations:25000/real_time/threads:4", "BM_BuildEntryOnly/iterations:25000/real_time/threads:4");
KF_BENCH_RATIO("BM_WriterThroughput/iterations:1/real_time", "BM_RawBatchedInsert/0/iterations:1/real_time");
