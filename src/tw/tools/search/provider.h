// Paged listing: a Provider takes a prepared select query and a field
// resolver, applies the request's filters and sort, runs the page query and
// (unless skipped) a count query, and reports the page envelope.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/db/builder.h"
#include "tw/tools/search/field_resolver.h"

namespace tw::search {

inline constexpr std::string_view kSortAsc = "ASC";
inline constexpr std::string_view kSortDesc = "DESC";

struct SortField {
  std::string name;       // an identifier, "@random" or "@rowid"
  std::string direction;  // "ASC" or "DESC"
  bool operator==(const SortField&) const = default;
};

// "-created,title" -> created DESC, title ASC ("+" also means ascending).
std::vector<SortField> ParseSortFromString(std::string_view text);

inline constexpr int kDefaultPerPage = 30;
inline constexpr int kMaxPerPage = 1000;
inline constexpr int kDefaultMaxSortExpressions = 8;
inline constexpr size_t kMaxFilterLength = 3500;
inline constexpr size_t kMaxSortFieldLength = 255;

// The page envelope; totalItems and totalPages are -1 when the count was
// skipped.
struct SearchResult {
  int64_t page = 1;
  int64_t perPage = kDefaultPerPage;
  int64_t totalItems = 0;
  int64_t totalPages = 0;

  // {"page":..,"perPage":..,"totalItems":..,"totalPages":..,"items":ITEMS}
  // with `itemsJson` (a JSON array) written as it is.
  void AppendJson(std::string& out, std::string_view itemsJson) const;
};

class Provider {
 public:
  explicit Provider(FieldResolver& resolver) : resolver_(&resolver) {}

  Provider& Query(db::SelectQuery q) { query_ = std::move(q); return *this; }
  Provider& CountCol(std::string col) { countCol_ = std::move(col); return *this; }
  Provider& Page(int64_t page) { page_ = page; return *this; }
  Provider& PerPage(int64_t perPage) { perPage_ = perPage; return *this; }
  Provider& SkipTotal(bool skip) { skipTotal_ = skip; return *this; }
  Provider& Sort(std::vector<SortField> sort) { sort_ = std::move(sort); return *this; }
  Provider& AddSort(SortField f) { sort_.push_back(std::move(f)); return *this; }
  Provider& Filter(std::vector<std::string> filters) { filter_ = std::move(filters); return *this; }
  Provider& AddFilter(std::string filter) { filter_.push_back(std::move(filter)); return *this; }
  Provider& MaxFilterExprLimit(int n) { maxFilterExprLimit_ = n; return *this; }
  Provider& MaxSortExprLimit(int n) { maxSortExprLimit_ = n; return *this; }

  int64_t page() const { return page_; }
  int64_t perPage() const { return perPage_; }
  bool skipTotal() const { return skipTotal_; }
  const std::vector<SortField>& sort() const { return sort_; }
  const std::vector<std::string>& filter() const { return filter_; }
  const std::string& countCol() const { return countCol_; }

  // Reads "page", "perPage", "sort", "filter" and "skipTotal" from URL
  // query text (first value of each; an empty value keeps the default).
  Result<> Parse(std::string_view urlQuery);

  // Runs the queries; each row of the page goes to `onRow` in order.
  Result<SearchResult> Exec(const std::function<Result<>(const db::Row&)>& onRow);
  // The same, collecting the page's rows.
  Result<SearchResult> Exec(std::vector<db::Row>& rows);
  Result<SearchResult> ParseAndExec(std::string_view urlQuery, std::vector<db::Row>& rows);

 private:
  Result<> ApplyFilterAndSort(db::SelectQuery& q);

  FieldResolver* resolver_;
  std::optional<db::SelectQuery> query_;
  std::string countCol_ = "id";
  int64_t page_ = 1;
  int64_t perPage_ = kDefaultPerPage;
  bool skipTotal_ = false;
  std::vector<SortField> sort_;
  std::vector<std::string> filter_;
  int maxFilterExprLimit_ = 200;
  int maxSortExprLimit_ = kDefaultMaxSortExpressions;
};

}  // namespace tw::search
