// Record finders: queries over a collection's table whose rows load as
// records through the collection's fields.
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Table name for the query that RecordQuery returns when the collection cannot be resolved. The
// exec hook on that query never calls the execution function it is given, so the query fails with
// the lookup error instead of touching a table.
constexpr const char* kInvalidCollectionTable = "@@__invalidCollectionModelOrIdentifier";

// Field names used in a condition keep only word characters and . * - _ @ #.
std::string SafeFieldName(std::string_view name) {
  // Drops every character outside the allowed set rather than rejecting the name, so "a b;c"
  // becomes "abc" and a name made only of such characters becomes an empty string.
  std::string out;
  for (char c : name) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '*' || c == '-' || c == '@' ||
        c == '#') {
      out += c;
    }
  }
  return out;
}

}  // namespace

// A set pointer takes precedence over the name. An empty name fails before any lookup, and any
// other name is looked up in the cached collections by name or id.
Result<CollectionPtr> BaseApp::ResolveCollection(const CollectionRef& ref) const {
  if (ref.ptr) return ref.ptr;
  if (ref.nameOrId.empty()) return Fail("unknown collection identifier - must be collection model, id or name");
  return FindCachedCollectionByNameOrId(ref.nameOrId);
}

db::SelectQuery BaseApp::RecordQuery(const CollectionRef& ref) const {
  auto c = ResolveCollection(ref);
  if (!c) {
    // Executing this query fails with the lookup error.
    auto [ctx, cancel] = context::WithCancel(Context::Background());
    // Cancelling at once means the context is already done before the query is ever run, so
    // callers can keep chaining conditions without checking for the error first.
    cancel();
    auto err = c.error();
    return concurrentDB_.Select({std::string("{{") + kInvalidCollectionTable + "}}.*"})
        .From(kInvalidCollectionTable)
        .WithContext(ctx)
        .WithExecHook([err](db::Query&, const std::function<Result<>()>&) -> Result<> { return Fail(err); });
  }
  const std::string& t = (*c)->name;
  // Selecting only the {{t}}.* columns keeps each row shaped like a record of this collection,
  // even when modifiers or resolvers later add joins.
  auto q = concurrentDB_.Select({"{{" + t + "}}.*"});
  q.From(t).WithExecHook(ExecLockRetry());
  return q;
}

// Builds the query and converts each row with Record::FromRow, in query order. The first
// conversion error stops iteration and fails the whole call, discarding records already loaded.
Result<std::vector<RecordPtr>> BaseApp::LoadRecords(const CollectionPtr& collection, const db::SelectQuery& q) const {
  std::vector<RecordPtr> out;
  auto r = q.Build().Each([&](const db::Row& row) -> Result<> {
    auto rec = Record::FromRow(collection, row);
    if (!rec) return Fail(rec.error());
    out.push_back(std::move(*rec));
    return Ok();
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<RecordPtr> BaseApp::FindRecordById(const CollectionRef& ref, std::string_view id,
                                          const std::vector<QueryModifier>& modifiers) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(c.error());
  if (modifiers.empty()) {
    // The plain lookup skips the query builder: it is the hot path of
    // record views and expansions.
    const std::string& t = (*c)->name;
    // {{...}} and [[...]] are the query builder's table and column quoting markers, and {:id} is
    // bound on the next line, so the id is never spliced into the SQL text.
    auto q = concurrentDB_.NewQuery("SELECT {{" + t + "}}.* FROM {{" + t + "}} WHERE [[" + t + ".id]] = {:id} LIMIT 1");
    q.Bind({{"id", std::string(id)}}).WithExecHook(ExecLockRetry());
    RecordPtr found;
    auto r = q.Each([&](const db::Row& row) -> Result<> {
      auto rec = Record::FromRow(*c, row);
      if (!rec) return Fail(rec.error());
      found = std::move(*rec);
      return Ok();
    });
    if (!r) return Fail(r.error());
    // No matching row gives ErrNoRows, which is the same error the modifier path returns, so
    // callers can test one error for both paths.
    if (!found) return Fail(db::ErrNoRows());
    return found;
  }
  // Modifiers run after the id condition and the limit are set, so they see both. The first
  // modifier that returns an error aborts the lookup.
  auto q = RecordQuery(*c);
  q.AndWhere(db::HashExp({{(*c)->name + ".id", std::string(id)}})).Limit(1);
  for (const auto& m : modifiers) {
    if (auto r = m(q); !r) return Fail(r.error());
  }
  auto list = LoadRecords(*c, q);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(db::ErrNoRows());
  return list->front();
}

Result<std::vector<RecordPtr>> BaseApp::FindRecordsByIds(const CollectionRef& ref, const std::vector<std::string>& ids,
                                                         const std::vector<QueryModifier>& modifiers) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(c.error());
  // Results follow the database's row order, not the order of ids. An id with no matching row is
  // simply absent from the result.
  std::vector<db::Value> values(ids.begin(), ids.end());
  auto q = RecordQuery(*c);
  q.AndWhere(db::In((*c)->name + ".id", std::move(values)));
  for (const auto& m : modifiers) {
    if (auto r = m(q); !r) return Fail(r.error());
  }
  return LoadRecords(*c, q);
}

Result<std::vector<RecordPtr>> BaseApp::FindAllRecords(const CollectionRef& ref,
                                                       const std::vector<db::Expr>& exprs) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(c.error());
  auto q = RecordQuery(*c);
  for (const auto& e : exprs) {
    // Null expressions are skipped, so callers can pass optional conditions without filtering them
    // first.
    if (e) q.AndWhere(e);
  }
  return LoadRecords(*c, q);
}

Result<RecordPtr> BaseApp::FindFirstRecordByData(const CollectionRef& ref, std::string_view field,
                                                 const db::Value& value) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(c.error());
  // The field must exist in the collection under the given name. The condition on the next line
  // then uses the filtered name.
  if (!(*c)->fields.GetByName(field)) return Fail("invalid or missing field " + std::string(field));
  auto q = RecordQuery(*c);
  q.AndWhere(db::HashExp({{SafeFieldName(field), value}})).Limit(1);
  auto list = LoadRecords(*c, q);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(db::ErrNoRows());
  return list->front();
}

Result<int64_t> BaseApp::CountRecords(const CollectionRef& ref, const std::vector<db::Expr>& exprs) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(c.error());
  auto q = RecordQuery(*c);
  // Replaces the select list of the record query, so the same table and conditions yield a single
  // count(*) value.
  q.Select({"count(*)"});
  for (const auto& e : exprs) {
    if (e) q.AndWhere(e);
  }
  auto v = q.Scalar();
  if (!v) return Fail(v.error());
  return v->AsInt();
}

Result<RecordPtr> BaseApp::FindAuthRecordByEmail(const CollectionRef& ref, std::string_view email) const {
  auto c = ResolveCollection(ref);
  if (!c) return Fail(Errorf("failed to fetch auth collection: {}", c.error()));
  if (!(*c)->IsAuth()) return Fail(fmt::format("{} is not an auth collection", types::Quote((*c)->name)));

  auto q = RecordQuery(*c);
  auto index = dbutils::FindSingleColumnUniqueIndex((*c)->indexes, "email");
  bool nocase = false;
  if (index && !index->columns.empty()) {
    std::string collate = index->columns[0].collate;
    // Lowercasing first means "NOCASE", "NoCase" and "nocase" all select the case-insensitive
    // comparison.
    for (auto& ch : collate) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    nocase = collate == "nocase";
  }
  if (nocase) {
    q.AndWhere(db::NewExp("[[email]] = {:email} COLLATE NOCASE", {{"email", std::string(email)}}));
  } else {
    q.AndWhere(db::HashExp({{"email", std::string(email)}}));
  }
  q.Limit(1);
  auto list = LoadRecords(*c, q);
  if (!list) return Fail(list.error());
  if (list->empty()) return Fail(db::ErrNoRows());
  return list->front();
}

}  // namespace tw::core
