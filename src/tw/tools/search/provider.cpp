#include "tw/tools/search/provider.h"

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include <boost/url/parse_query.hpp>

#include "tw/tools/db/query.h"
#include "tw/tools/search/filter.h"
#include "tw/tools/search/identifiers.h"
#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

std::string_view Trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", types::Quote(s)));
  }
  return v;
}

Result<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return Fail(fmt::format("parsing {}: invalid syntax", types::Quote(s)));
}

// The alias (or else the name) of the first FROM table, sanitised.
std::string FirstTableAlias(const db::SelectQuery& q) {
  if (q.from().empty()) return {};
  std::string_view t = Trim(q.from()[0]);
  size_t space = t.find_last_of(" \t\n");
  if (space != std::string_view::npos) t = t.substr(space + 1);
  return SanitizeColumn(t);
}

// Whether `q` reads the rows of one table (counted by rowid) without
// joins or grouping: each matching row is then counted once by COUNT(*),
// which SQLite computes without the DISTINCT set.
bool IsOneTableScan(const db::SelectQuery& q, std::string_view countCol) {
  return countCol == "_rowid_" && q.from().size() == 1 && !q.HasJoins() && !q.HasGrouping();
}

// Searches running in this process now. Page and count run side by side
// only while one search runs alone: under load the two halves on two
// cores cost about 60% more CPU per request than one after the other
// (measured with 64 clients listing at once), so throughput wins there and
// latency wins on an idle machine.
std::atomic<int> searchesRunning{0};

// Side work of a request (the count beside the page) on a few long-lived
// threads. Whoever reaches a task first runs it: a helper thread, or the
// request itself when it needs the result and no helper has started it. An
// idle machine so runs both halves at once, and a busy one runs them one
// after the other on the request's thread instead of queueing behind other
// requests or starting a thread per request.
class SideRunner {
 public:
  class Task {
   public:
    explicit Task(std::function<void()> fn) : fn_(std::move(fn)) {}

    // Runs the task here unless a helper has taken it, then waits for it.
    void Finish() {
      if (Claim()) return Run();
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return done_; });
    }

   private:
    friend class SideRunner;
    bool Claim() { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    void Run() {
      fn_();
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    }

    std::function<void()> fn_;
    std::atomic<bool> claimed_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    bool done_ = false;
  };

  // The process-wide runner; its threads live as long as the process.
  static SideRunner& Shared() {
    static SideRunner* runner = new SideRunner(std::max(1u, std::thread::hardware_concurrency()));
    return *runner;
  }

  void Submit(const std::shared_ptr<Task>& t) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(t);
    }
    cv_.notify_one();
  }

 private:
  explicit SideRunner(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    for (;;) {
      std::shared_ptr<Task> t;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return !queue_.empty(); });
        t = std::move(queue_.front());
        queue_.pop_front();
      }
      if (t->Claim()) t->Run();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Task>> queue_;
};

}  // namespace

std::vector<SortField> ParseSortFromString(std::string_view text) {
  std::vector<SortField> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part = Trim(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (part.starts_with('-')) {
      out.push_back({std::string(part.substr(1)), std::string(kSortDesc)});
    } else {
      if (part.starts_with('+')) part.remove_prefix(1);
      out.push_back({std::string(part), std::string(kSortAsc)});
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

void SearchResult::AppendJson(std::string& out, std::string_view itemsJson) const {
  out += fmt::format(R"({{"page":{},"perPage":{},"totalItems":{},"totalPages":{},"items":)", page, perPage, totalItems,
                     totalPages);
  out += itemsJson.empty() ? std::string_view("[]") : itemsJson;
  out += '}';
}

Result<> Provider::Parse(std::string_view urlQuery) {
  if (!urlQuery.empty() && urlQuery[0] == '?') urlQuery.remove_prefix(1);
  auto params = boost::urls::parse_query(urlQuery);
  if (!params) return Fail(fmt::format("invalid query string: {}", params.error().message()));

  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  std::vector<std::string> seen;
  try {
    for (auto p : *params) {
      std::string key = p.key.decode(opts);
      bool known = key == "page" || key == "perPage" || key == "sort" || key == "filter" || key == "skipTotal";
      if (!known || std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);  // only the first value counts
      std::string value = p.has_value ? p.value.decode(opts) : std::string();
      if (value.empty()) continue;

      if (key == "page" || key == "perPage") {
        auto n = ParseInt(value);
        if (!n) return Fail(n.error());
        (key == "page" ? page_ : perPage_) = *n;
      } else if (key == "skipTotal") {
        auto b = ParseBool(value);
        if (!b) return Fail(b.error());
        skipTotal_ = *b;
      } else if (key == "sort") {
        for (auto& f : ParseSortFromString(value)) sort_.push_back(std::move(f));
      } else {
        filter_.push_back(std::move(value));
      }
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("invalid query string: {}", e.what()));
  }
  return Ok();
}

Result<> Provider::ApplyFilterAndSort(db::SelectQuery& q) {
  for (const auto& f : filter_) {
    if (f.size() > kMaxFilterLength) return Fail("max filter length limit reached");
    auto expr = BuildExprWithLimit(f, *resolver_, maxFilterExprLimit_);
    if (!expr) return Fail(expr.error());
    q.AndWhere(*expr);
  }

  if (sort_.size() > static_cast<size_t>(std::max(maxSortExprLimit_, 0))) {
    return Fail("max sort expressions limit reached");
  }
  for (const auto& s : sort_) {
    if (s.name.size() > kMaxSortFieldLength) return Fail("max sort field length limit reached");
    // Only the two directions ever reach the SQL text.
    std::string_view dir = IEquals(s.direction, kSortDesc) ? kSortDesc : kSortAsc;
    if (s.name == "@random") {
      q.AndOrderBy({"RANDOM()"});
      continue;
    }
    if (s.name == "@rowid") {
      std::string table = FirstTableAlias(q);
      q.AndOrderBy({fmt::format("[[{}_rowid_]] {}", table.empty() ? "" : table + ".", dir)});
      continue;
    }
    auto r = resolver_->Resolve(s.name);
    if (!r || !r->params.empty() || r->identifier.empty() || IEquals(r->identifier, "NULL")) {
      return Fail(fmt::format("invalid sort field {}", types::Quote(s.name)));
    }
    q.AndOrderBy({r->identifier + " " + std::string(dir)});
  }
  return resolver_->UpdateQuery(q);
}

Result<SearchResult> Provider::Exec(const std::function<Result<>(const db::Row&)>& onRow) {
  if (!query_) return Fail("search query is not set");
  db::SelectQuery q = *query_;
  if (auto r = ApplyFilterAndSort(q); !r) return Fail(r.error());

  SearchResult res;
  res.page = page_ <= 0 ? 1 : page_;
  res.perPage = perPage_ <= 0 ? kDefaultPerPage : std::min<int64_t>(perPage_, kMaxPerPage);
  int64_t offset = 0;
  if (__builtin_mul_overflow(res.perPage, res.page - 1, &offset)) offset = std::numeric_limits<int64_t>::max();

  db::Query page = db::SelectQuery(q).Limit(res.perPage).Offset(offset).Build();
  if (skipTotal_) {
    if (auto r = page.Each(onRow); !r) return Fail(r.error());
    res.totalItems = -1;
    res.totalPages = -1;
    return res;
  }

  std::string table = FirstTableAlias(q);
  std::string counted = (table.empty() ? "" : table + ".") + SanitizeColumn(countCol_);
  db::Query count = db::SelectQuery(q)
                        .Distinct(false)
                        .OrderBy({})
                        .Select({IsOneTableScan(q, countCol_) ? "COUNT(*)" : "COUNT(DISTINCT [[" + counted + "]])"})
                        .Build();

  // Page and count run side by side on the read pool when this search runs
  // alone (see searchesRunning); inside a transaction there is one
  // connection, so they run one after the other. (One statement computing
  // both, with the matches in a materialized CTE, does about 30% more work
  // in SQLite than the two.)
  struct Running {
    bool alone = searchesRunning.fetch_add(1, std::memory_order_relaxed) == 0;
    ~Running() { searchesRunning.fetch_sub(1, std::memory_order_relaxed); }
  } running;
  Result<db::Value> total;
  Result<> pageResult;
  if (running.alone && count.executor() && !count.executor()->IsTx()) {
    auto counting = std::make_shared<SideRunner::Task>([&count, &total] { total = count.Scalar(); });
    SideRunner::Shared().Submit(counting);
    // The count refers to this frame: it must be done before the frame
    // goes, however the page ends.
    struct FinishOnExit {
      SideRunner::Task& t;
      ~FinishOnExit() { t.Finish(); }
    } finish{*counting};
    pageResult = page.Each(onRow);
  } else {
    total = count.Scalar();
    if (total) pageResult = page.Each(onRow);
  }
  if (!pageResult) return Fail(pageResult.error());
  if (!total) return Fail(total.error());

  res.totalItems = total->AsInt();
  res.totalPages = (res.totalItems + res.perPage - 1) / res.perPage;
  return res;
}

Result<SearchResult> Provider::Exec(std::vector<db::Row>& rows) {
  rows.clear();
  return Exec([&rows](const db::Row& r) -> Result<> {
    rows.push_back(r);
    return Ok();
  });
}

Result<SearchResult> Provider::ParseAndExec(std::string_view urlQuery, std::vector<db::Row>& rows) {
  if (auto r = Parse(urlQuery); !r) return Fail(r.error());
  return Exec(rows);
}

}  // namespace tw::search
