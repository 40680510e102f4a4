// Record finders by filter text and the access check of one record against
// a collection rule, both through the record field resolver.
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/core/request_info.h"
#include "tw/tools/search/provider.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Only used to decide whether a filter is blank, so whitespace-only filters add no condition.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Matches "null" in any letter case with exactly four characters. The resolver returns it for
// names that have no column, and such a name cannot be used as a sort term.
bool IsNullIdentifier(std::string_view s) {
  return s.size() == 4 && (s[0] == 'N' || s[0] == 'n') && (s[1] == 'U' || s[1] == 'u') &&
         (s[2] == 'L' || s[2] == 'l') && (s[3] == 'L' || s[3] == 'l');
}

// ORDER BY terms of "-a,+b,c": "@random" and "@rowid" are special; other
// names must resolve to columns or expressions without bound values.
Result<std::vector<std::string>> SortTerms(std::string_view sort, RecordFieldResolver& resolver,
                                           const std::string& table) {
  // Example: "-created,@random" gives the resolved identifier for created followed by " DESC",
  // then "RANDOM()". Direction is ignored for @random.
  std::vector<std::string> terms;
  for (const auto& f : search::ParseSortFromString(sort)) {
    if (f.name.empty()) continue;
    std::string dir = f.direction == search::kSortDesc ? "DESC" : "ASC";
    if (f.name == "@random") {
      terms.emplace_back("RANDOM()");
      continue;
    }
    if (f.name == "@rowid") {
      terms.push_back("[[" + table + "._rowid_]] " + dir);
      continue;
    }
    auto r = resolver.Resolve(f.name);
    // ORDER BY terms are plain strings with no bound values. A resolution that needs parameters,
    // yields no identifier or yields NULL is therefore rejected as an invalid sort field.
    if (!r || !r->params.empty() || r->identifier.empty() || IsNullIdentifier(r->identifier)) {
      return Fail(fmt::format("invalid sort field {}", types::Quote(f.name)));
    }
    terms.push_back(r->identifier + " " + dir);
  }
  return terms;
}

}  // namespace

Result<std::vector<RecordPtr>> BaseApp::FindRecordsByFilter(const CollectionRef& ref, std::string_view filter,
                                                            std::string_view sort, int64_t limit, int64_t offset,
                                                            const std::vector<boost::json::object>& params) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(c.error());
  auto q = RecordQuery(*c);
  RecordFieldResolver resolver(*this, *c, nullptr, true);
  if (!Trim(filter).empty()) {
    auto expr = BuildResolverFilter(filter, resolver, params);
    if (!expr) return Fail(Errorf("invalid filter expression: {}", expr.error()));
    q.AndWhere(*expr);
  }
  // The sanitized table name is only used to build the @rowid term.
  auto terms = SortTerms(sort, resolver, SanitizeColumnName((*c)->name));
  if (!terms) return Fail(terms.error());
  if (!terms->empty()) q.OrderBy(std::move(*terms));
  // Runs after both the filter and the sort are resolved, so the query receives whatever the
  // resolver gathered from either of them.
  if (auto r = resolver.UpdateQuery(q); !r) return Fail(r.error());
  // A limit or offset of zero or less adds nothing, so a limit of 0 returns all matching rows.
  if (limit > 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return LoadRecords(*c, q);
}

Result<RecordPtr> BaseApp::FindFirstRecordByFilter(const CollectionRef& ref, std::string_view filter,
                                                   const std::vector<boost::json::object>& params) const {
  // An empty sort and a limit of 1 make the result the first row in the database's order among the
  // matches.
  auto list = FindRecordsByFilter(ref, filter, {}, 1, 0, params);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(db::ErrNoRows());
  return list->front();
}

Result<bool> BaseApp::CanAccessRecord(const Record& record, const RequestInfo* info, const Rule& rule) const {
  // The order of checks matters. Superuser auth grants access even when the rule is unset, an
  // unset rule denies everyone else, and an empty rule string allows anyone.
  if (info && info->HasSuperuserAuth()) return true;
  if (!rule) return false;
  if (rule->empty()) return true;

  const CollectionPtr& collection = record.Collection();
  if (!collection) return Fail("missing record collection");
  RecordFieldResolver resolver(*this, collection, info, true);
  auto expr = BuildResolverFilter(*rule, resolver);
  if (!expr) return Fail(expr.error());

  const std::string& table = collection->name;
  // Selects a constant, restricted to this record's id and the rule's expression. The rule passes
  // exactly when a row comes back.
  auto q = concurrentDB_.Select({"(1)"})
               .From(table)
               .WithExecHook(ExecLockRetry())
               .AndWhere(db::NewExp("[[" + SanitizeColumnName(table) + ".id]] = {:id}", {{"id", record.id}}))
               .AndWhere(*expr)
               .Limit(1);
  if (auto r = resolver.UpdateQuery(q); !r) return Fail(r.error());
  auto rows = q.All();
  if (!rows) {
    // ErrNoRows counts as a denial rather than an error.
    if (rows.error().Is(db::ErrNoRows())) return false;
    return Fail(rows.error());
  }
  return !rows->empty();
}

}  // namespace tw::core
