// Records: the cost of the whole save pipeline and of the API JSON form,
// each against a baseline in the same run, and the number of lookups an
// expansion issues.
//
// Units: inserting one record of 8 fields (text x3, number x2, bool, date,
// json) through Save (hooks, field interceptors, validation, one
// transaction per row) vs. a raw prepared sqlite3 insert of the same values;
// serialising 1,000 such records to a JSON array (the API's path) vs.
// serialising an equivalent pre-built Boost.JSON array; expanding one
// relation (and one nested level) over N records, reporting the fetches.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <sqlite3.h>

#include <boost/json.hpp>

#include "bench_app.h"
#include "ratio.h"
#include "tw/core/field_bool.h"
#include "tw/core/field_date.h"
#include "tw/core/field_json.h"
#include "tw/core/field_number.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/tools/security/random.h"

using namespace tw;
using namespace tw::core;
using kf::bench::BenchApp;
using kf::bench::Named;

namespace {

CollectionPtr ItemsCollection(App& app) {
  auto c = NewBaseCollection("items");
  c->fields.Add({Named<TextField>("title"), Named<TextField>("body"), Named<TextField>("slug"),
                 Named<NumberField>("views"), Named<NumberField>("score"), Named<BoolField>("active"),
                 Named<DateField>("published"), Named<JSONField>("meta")});
  if (!app.Save(*c)) return nullptr;
  return c;
}

const std::string kBody = "A short paragraph of body text that is about as long as a typical teaser.";
const std::string kMeta = R"({"tags":["a","b"],"n":1})";

void Fill(Record& r, int64_t i) {
  r.Set("title", "Item " + std::to_string(i));
  r.Set("body", kBody);
  r.Set("slug", "item-" + std::to_string(i));
  r.Set("views", i);
  r.Set("score", 2.5);
  r.Set("active", true);
  r.Set("published", "2026-01-02 03:04:05.000Z");
  r.Set("meta", JSONRaw{kMeta});
}

void BM_RecordInsertPipeline(benchmark::State& state) {
  BenchApp b;
  auto c = ItemsCollection(*b.app);
  if (!c) return state.SkipWithError("collection save failed");
  int64_t i = 0;
  for (auto _ : state) {
    auto r = Record::New(c);
    Fill(*r, i++);
    if (auto res = b.app->Save(*r); !res) return state.SkipWithError(res.error().message().c_str());
  }
}

void BM_RecordInsertRaw(benchmark::State& state) {
  kf::bench::RawDB raw;
  raw.Exec(
      "CREATE TABLE items (id TEXT PRIMARY KEY DEFAULT ('r'||lower(hex(randomblob(7)))) NOT NULL, "
      "title TEXT DEFAULT '' NOT NULL, body TEXT DEFAULT '' NOT NULL, slug TEXT DEFAULT '' NOT NULL, "
      "views NUMERIC DEFAULT 0 NOT NULL, score NUMERIC DEFAULT 0 NOT NULL, active BOOLEAN DEFAULT FALSE NOT NULL, "
      "published TEXT DEFAULT '' NOT NULL, meta JSON DEFAULT NULL)");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw.db,
                     "INSERT INTO items (id, title, body, slug, views, score, active, published, meta) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     -1, &st, nullptr);
  int64_t i = 0;
  for (auto _ : state) {
    std::string id = security::RandomStringWithAlphabet(15, "abcdefghijklmnopqrstuvwxyz0123456789");
    std::string title = "Item " + std::to_string(i);
    std::string slug = "item-" + std::to_string(i);
    sqlite3_bind_text(st, 1, id.data(), int(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, title.data(), int(title.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, kBody.data(), int(kBody.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 4, slug.data(), int(slug.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 5, i++);
    sqlite3_bind_double(st, 6, 2.5);
    sqlite3_bind_int(st, 7, 1);
    sqlite3_bind_text(st, 8, "2026-01-02 03:04:05.000Z", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 9, kMeta.data(), int(kMeta.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) return state.SkipWithError(sqlite3_errmsg(raw.db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

constexpr int kSerialized = 1000;

std::vector<RecordPtr> LoadedItems(BenchApp& b) {
  auto c = ItemsCollection(*b.app);
  if (!c) return {};
  (void)b.app->RunInTransaction([&](App& tx) -> Result<> {
    for (int i = 0; i < kSerialized; ++i) {
      auto r = Record::New(c);
      Fill(*r, i);
      if (auto res = tx.Save(*r); !res) return res;
    }
    return Ok();
  });
  auto all = b.app->FindAllRecords(c);
  return all ? *all : std::vector<RecordPtr>{};
}

// Both sides write into a buffer kept across passes, so that what is
// measured is the serialisation, not the allocator returning and faulting
// in the pages of a 300 KB string on every pass.
void SerializeRecords(const std::vector<RecordPtr>& records, std::string& out) {
  out.clear();
  out += '[';
  for (const auto& r : records) {
    if (out.size() > 1) out += ',';
    r->AppendPublicJSON(out);
  }
  out += ']';
}

void SerializeBoost(const boost::json::array& arr, std::string& out) {
  out.clear();
  boost::json::serializer sr;
  sr.reset(&arr);
  char buf[16384];
  while (!sr.done()) out.append(sr.read(buf, sizeof buf));
}

void BM_SerializeRecords(benchmark::State& state) {
  BenchApp b;
  auto records = LoadedItems(b);
  if (records.size() != kSerialized) return state.SkipWithError("setup failed");
  std::string out;
  for (auto _ : state) {
    SerializeRecords(records, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(out.size());
}

void BM_SerializePrebuiltJSON(benchmark::State& state) {
  BenchApp b;
  auto records = LoadedItems(b);
  if (records.size() != kSerialized) return state.SkipWithError("setup failed");
  boost::json::array arr;
  for (const auto& r : records) arr.emplace_back(r->PublicExport());
  std::string out;
  for (auto _ : state) {
    SerializeBoost(arr, out);
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = double(out.size());
}

// Both serialisations in turn within each iteration, timed by the thread's
// CPU clock, so that load from other processes hits them alike; reports
// each side's fastest pass and their ratio (the steadier figure on a busy
// machine).
double ThreadCpuMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

void BM_SerializePaired(benchmark::State& state) {
  BenchApp b;
  auto records = LoadedItems(b);
  if (records.size() != kSerialized) return state.SkipWithError("setup failed");
  boost::json::array arr;
  for (const auto& r : records) arr.emplace_back(r->PublicExport());
  double ours = 1e18, prebuilt = 1e18;
  std::string out, ref;
  for (auto _ : state) {
    double t0 = ThreadCpuMicros();
    SerializeRecords(records, out);
    double t1 = ThreadCpuMicros();
    SerializeBoost(arr, ref);
    double t2 = ThreadCpuMicros();
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(ref);
    ours = std::min(ours, t1 - t0);
    prebuilt = std::min(prebuilt, t2 - t1);
  }
  state.counters["records_us"] = ours;
  state.counters["boost_us"] = prebuilt;
  state.counters["ratio"] = ours / prebuilt;
}

// N posts, each pointing at one of 100 authors, each author at one of 10
// teams: "author.team" must cost two fetches whatever N is.
void BM_ExpandNested(benchmark::State& state) {
  BenchApp b;
  auto teams = NewBaseCollection("teams");
  teams->fields.Add({Named<TextField>("name")});
  auto authors = NewBaseCollection("authors");
  auto posts = NewBaseCollection("posts");
  if (!b.app->Save(*teams)) return state.SkipWithError("setup failed");
  auto teamRel = std::make_shared<RelationField>();
  teamRel->SetName("team");
  teamRel->collectionId = teams->id;
  authors->fields.Add({Named<TextField>("name"), teamRel});
  if (!b.app->Save(*authors)) return state.SkipWithError("setup failed");
  auto authorRel = std::make_shared<RelationField>();
  authorRel->SetName("author");
  authorRel->collectionId = authors->id;
  posts->fields.Add({Named<TextField>("title"), authorRel});
  if (!b.app->Save(*posts)) return state.SkipWithError("setup failed");

  const int64_t n = state.range(0);
  auto setup = b.app->RunInTransaction([&](App& tx) -> Result<> {
    std::vector<std::string> teamIds, authorIds;
    for (int i = 0; i < 10; ++i) {
      auto t = Record::New(teams);
      t->Set("name", "t" + std::to_string(i));
      if (auto r = tx.Save(*t); !r) return r;
      teamIds.push_back(t->id);
    }
    for (int i = 0; i < 100; ++i) {
      auto a = Record::New(authors);
      a->Set("name", "a" + std::to_string(i));
      a->Set("team", teamIds[i % 10]);
      if (auto r = tx.Save(*a); !r) return r;
      authorIds.push_back(a->id);
    }
    for (int64_t i = 0; i < n; ++i) {
      auto p = Record::New(posts);
      p->Set("title", "p");
      p->Set("author", authorIds[i % 100]);
      if (auto r = tx.Save(*p); !r) return r;
    }
    return Ok();
  });
  if (!setup) return state.SkipWithError(setup.error().message().c_str());

  int64_t fetches = 0, runs = 0;
  App& app = *b.app;
  auto fetch = [&](const CollectionPtr& c, const std::vector<std::string>& ids) {
    ++fetches;
    return app.FindRecordsByIds(c, ids);
  };
  for (auto _ : state) {
    state.PauseTiming();
    auto rows = app.FindAllRecords(posts);
    state.ResumeTiming();
    if (!rows) return state.SkipWithError("load failed");
    auto failed = app.ExpandRecords(*rows, {"author.team"}, fetch);
    if (!failed.empty()) return state.SkipWithError(failed.begin()->second.message().c_str());
    ++runs;
  }
  state.counters["records"] = double(n);
  state.counters["fetches_per_expand"] = runs ? double(fetches) / double(runs) : 0;
}

}  // namespace

BENCHMARK(BM_RecordInsertPipeline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordInsertRaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializeRecords)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializePrebuiltJSON)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerializePaired)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_ExpandNested)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

KF_BENCH_RATIO("BM_RecordInsertPipeline", "BM_RecordInsertRaw");
KF_BENCH_RATIO("BM_SerializeRecords", "BM_SerializePrebuiltJSON");
