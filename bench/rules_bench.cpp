// Rules and filters: the cost of turning a rule into SQL, and of listing a
// filtered, sorted page through FindRecordsByFilter, each against a
// baseline in the same run.
//
// Units: building a rule with two joins (a relation and a back-relation;
// and, separately, two relation joins), parse cached, with a fresh resolver
// into the final SQL text, vs. building the plain record query without a
// rule; listing page 1 (30 records) of 10,000 with a filter and a sort
// through FindRecordsByFilter vs. the same SQL and values prepared, stepped
// and read column by column through the SQLite C API (prepared per run,
// since the filter's placeholders are named afresh on every build).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench_app.h"
#include "ratio.h"
#include "tw/core/field_number.h"
#include "tw/core/field_relation.h"
#include "tw/core/field_text.h"
#include "tw/core/record.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/request_info.h"
#include "tw/tools/search/filter.h"

using namespace tw;
using namespace tw::core;
using kf::bench::BenchApp;
using kf::bench::Named;
using kf::bench::Relation;

namespace {

struct Blog {
  CollectionPtr users, posts, comments;
  RecordPtr author;
};

Result<Blog> MakeBlog(App& app) {
  Blog b;
  b.users = NewAuthCollection("members");
  b.users->fields.Add(Named<TextField>("name"));
  b.users->listRule = "";
  if (auto r = app.Save(*b.users); !r) return Fail(r.error());
  b.posts = NewBaseCollection("posts");
  b.posts->fields.Add({Named<TextField>("title"), Named<NumberField>("views"), Relation("author", b.users->id)});
  b.posts->listRule = "";
  if (auto r = app.Save(*b.posts); !r) return Fail(r.error());
  b.comments = NewBaseCollection("comments");
  b.comments->fields.Add({Relation("post", b.posts->id), Named<NumberField>("likes")});
  b.comments->listRule = "";
  if (auto r = app.Save(*b.comments); !r) return Fail(r.error());
  b.author = Record::New(b.users);
  b.author->SetEmail("a@example.com");
  b.author->SetPassword("1234567890");
  b.author->Set("name", "A");
  if (auto r = app.Save(*b.author); !r) return Fail(r.error());
  return b;
}

// A relation join and a back-relation join (an any-of comparison over the
// post's comments), on posts.
const std::string kRule = "author.name = @request.auth.name && comments_via_post.likes ?> 10 && views > 0";
// Two relation joins (comment -> post -> author), on comments.
const std::string kTwoRelationsRule = "post.author.name = @request.auth.name && post.views > 0 && likes > 10";

// One rule build, kept out of line so profilers can single it out.
[[gnu::noinline]] Result<std::string> BuildRuleSql(App& app, const CollectionPtr& c, const std::string& rule,
                                                    const RequestInfo& info) {
  RecordFieldResolver resolver(app, c, &info, false);
  auto expr = search::BuildExpr(rule, resolver);
  if (!expr) return Fail(expr.error());
  auto q = app.RecordQuery(c);
  q.AndWhere(*expr);
  if (auto r = resolver.UpdateQuery(q); !r) return Fail(r.error());
  return q.Build().resolvedSql();
}

void RunRuleBuild(benchmark::State& state, CollectionPtr Blog::* on, const std::string& rule) {
  BenchApp b;
  auto blog = MakeBlog(*b.app);
  if (!blog) return state.SkipWithError(blog.error().message().c_str());
  RequestInfo info;
  info.auth = blog->author;
  for (auto _ : state) {
    auto sql = BuildRuleSql(*b.app, (*blog).*on, rule, info);
    if (!sql) return state.SkipWithError(sql.error().message().c_str());
    benchmark::DoNotOptimize(sql->data());
  }
}

void BM_RuleBuild(benchmark::State& state) { RunRuleBuild(state, &Blog::posts, kRule); }
void BM_RuleBuildTwoRelations(benchmark::State& state) { RunRuleBuild(state, &Blog::comments, kTwoRelationsRule); }

void BM_RuleBuildBaseline(benchmark::State& state) {
  BenchApp b;
  auto blog = MakeBlog(*b.app);
  if (!blog) return state.SkipWithError(blog.error().message().c_str());
  for (auto _ : state) {
    auto q = b.app->RecordQuery(blog->posts);
    benchmark::DoNotOptimize(q.Build().resolvedSql());
  }
}

constexpr int kRows = 10000;
const std::string kFilter = "views > 100 && title ~ 'post'";
const std::string kSort = "-views,title";

struct ListFixture {
  BenchApp b;
  Result<Blog> blog = MakeBlog(*b.app);
  ListFixture() {
    if (!blog) return;
    auto r = b.app->RunInTransaction([&](App& tx) -> Result<> {
      for (int i = 0; i < kRows; ++i) {
        auto rec = Record::New(blog->posts);
        rec->Set("title", "post " + std::to_string(i));
        rec->Set("views", i);
        rec->Set("author", blog->author->id);
        if (auto s = tx.Save(*rec); !s) return s;
      }
      return Ok();
    });
    if (!r) blog = Fail(r.error());
  }
};

void BM_ListByFilter(benchmark::State& state) {
  ListFixture f;
  if (!f.blog) return state.SkipWithError(f.blog.error().message().c_str());
  for (auto _ : state) {
    auto list = f.b.app->FindRecordsByFilter(f.blog->posts, kFilter, kSort, 30, 0);
    if (!list || list->size() != 30) return state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(list->data());
  }
}

// The same statement through the app's query layer, rows not loaded as
// records: splits the overhead between the query layer and the records.
void BM_ListByFilterQueryOnly(benchmark::State& state) {
  ListFixture f;
  if (!f.blog) return state.SkipWithError(f.blog.error().message().c_str());
  for (auto _ : state) {
    RecordFieldResolver resolver(*f.b.app, f.blog->posts, nullptr, true);
    auto expr = search::BuildExpr(kFilter, resolver);
    if (!expr) return state.SkipWithError(expr.error().message().c_str());
    auto q = f.b.app->RecordQuery(f.blog->posts);
    q.AndWhere(*expr).OrderBy({"[[posts.views]] DESC", "[[posts.title]] ASC"}).Limit(30);
    auto rows = q.All();
    if (!rows || rows->size() != 30) return state.SkipWithError("query failed");
  }
}

void BM_ListByFilterRaw(benchmark::State& state) {
  ListFixture f;
  if (!f.blog) return state.SkipWithError(f.blog.error().message().c_str());
  // The statement FindRecordsByFilter runs, with its values.
  RecordFieldResolver resolver(*f.b.app, f.blog->posts, nullptr, true);
  auto expr = search::BuildExpr(kFilter, resolver);
  if (!expr) return state.SkipWithError(expr.error().message().c_str());
  auto q = f.b.app->RecordQuery(f.blog->posts);
  q.AndWhere(*expr).OrderBy({"[[posts.views]] DESC", "[[posts.title]] ASC"}).Limit(30);
  auto built = q.Build();
  std::string sql = built.resolvedSql();

  sqlite3* db = nullptr;
  if (sqlite3_open_v2((f.b.dir / "data" / "data.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    return state.SkipWithError("open failed");
  }
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return state.SkipWithError(sqlite3_errmsg(db));
    }
    for (const auto& [name, value] : built.params()) {
      int idx = sqlite3_bind_parameter_index(st, (":" + name).c_str());
      if (idx == 0) continue;
      if (value.IsInt()) {
        sqlite3_bind_int64(st, idx, value.AsInt());
      } else if (value.IsFloat()) {
        sqlite3_bind_double(st, idx, value.AsFloat());
      } else {
        std::string text = value.AsText();
        sqlite3_bind_text(st, idx, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
      }
    }
    int rows = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(st); ++c) benchmark::DoNotOptimize(sqlite3_column_text(st, c));
      ++rows;
    }
    sqlite3_finalize(st);
    if (rows != 30) {
      sqlite3_close(db);
      return state.SkipWithError("raw listing failed");
    }
  }
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(BM_RuleBuild)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleBuildTwoRelations)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RuleBuildBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListByFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListByFilterQueryOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListByFilterRaw)->Unit(benchmark::kMicrosecond);
KF_BENCH_RATIO("BM_RuleBuild", "BM_RuleBuildBaseline");
KF_BENCH_RATIO("BM_ListByFilter", "BM_ListByFilterRaw");
KF_BENCH_RATIO("BM_ListByFilterQueryOnly", "BM_ListByFilterRaw");
