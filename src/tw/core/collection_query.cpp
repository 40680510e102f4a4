// Finding collections: in the database, and in the collections cache that
// the app keeps in its store. The cache holds the list in row order plus an
// index by id and by lower-cased name, so a lookup costs the same for five
// collections as for five hundred.
#include <algorithm>
#include <any>
#include <unordered_map>
#include <unordered_set>

#include "tw/core/app.h"
#include "tw/core/field_relation.h"

namespace tw::core {

namespace {

// Store key under which ReloadCachedCollections keeps a CachePtr and from which CachedCollections
// reads it.
constexpr const char* kCachedCollectionsKey = "twAppCachedCollections";

// Lowers only A–Z and leaves every other byte as it is. So "Posts" and "POSTS" both become
// "posts", matching the LOWER() used in the name queries.
std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// With is_transparent and std::equal_to<>, the maps below can be searched with a string_view
// without building a temporary std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Names compare case-insensitively over ASCII, as SQLite's LOWER() and
// table names do; collection names are ASCII word characters anyway.
struct CollectionsCache {
  std::vector<CollectionPtr> list;
  // Each map goes from its key to that collection's index in list.
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> byId;
  std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> byLowerName;

  explicit CollectionsCache(std::vector<CollectionPtr> all) : list(std::move(all)) {
    byId.reserve(list.size());
    byLowerName.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      // The first one in row order wins, as a scan would find it.
      byId.emplace(list[i]->id, i);
      byLowerName.emplace(LowerAscii(list[i]->name), i);
    }
  }
};

using CachePtr = std::shared_ptr<const CollectionsCache>;

// Returns null when the store has no entry under the key or holds some other type there. Callers
// then fall back to the database query.
CachePtr CachedCollections(const App& app) {
  static const std::string kKey = kCachedCollectionsKey;  // looked up on every rule build
  auto v = app.Store().GetOk(kKey);
  if (!v) return nullptr;
  if (auto* cache = std::any_cast<CachePtr>(&*v)) return *cache;
  return nullptr;
}

// Drops empty strings and repeats and keeps first-seen order: {"auth", "", "auth", "view"} gives
// {"auth", "view"}. The views in seen point into items, which outlives them.
std::vector<db::Value> NonEmptyUniques(const std::vector<std::string>& items) {
  std::vector<db::Value> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& s : items) {
    if (!s.empty() && seen.insert(s).second) out.emplace_back(s);
  }
  return out;
}

bool Excluded(const std::vector<std::string>& excludeIds, const std::string& id) {
  return std::find(excludeIds.begin(), excludeIds.end(), id) != excludeIds.end();
}

// Keeps only relation fields whose target is targetId; fields of any other kind fail the
// dynamic_cast and are skipped.
std::vector<FieldPtr> RelationsTo(const Collection& c, const std::string& targetId) {
  std::vector<FieldPtr> out;
  for (const auto& f : c.fields) {
    auto* rel = dynamic_cast<const RelationField*>(f.get());
    if (rel && rel->collectionId == targetId) out.push_back(f);
  }
  return out;
}

}  // namespace

db::SelectQuery BaseApp::CollectionQuery() const { return ModelQuery(Collection()); }

Result<std::vector<CollectionPtr>> BaseApp::FindAllCollections(const std::vector<std::string>& types) const {
  auto q = CollectionQuery();
  // An empty or all-empty type list adds no condition, so every collection is returned.
  if (auto list = NonEmptyUniques(types); !list.empty()) q.AndWhere(db::In("type", std::move(list)));
  // rowid order is the same order the cache's list uses, and that order decides which collection
  // wins a cached lookup.
  auto rows = q.OrderBy({"rowid ASC"}).All();
  if (!rows) return Fail(rows.error());
  std::vector<CollectionPtr> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto c = Collection::FromRow(row);
    if (!c) return Fail(c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Result<CollectionPtr> BaseApp::FindCollectionByNameOrId(std::string_view nameOrId) const {
  // Matches either the exact id or the name, compared case-insensitively by lowering both sides.
  auto row = CollectionQuery()
                 .AndWhere(db::NewExp("[[id]]={:id} OR LOWER([[name]])={:name}",
                                      {{"id", std::string(nameOrId)}, {"name", LowerAscii(nameOrId)}}))
                 .Limit(1)
                 .One();
  if (!row) return Fail(row.error());
  auto c = Collection::FromRow(*row);
  if (!c) return Fail(c.error());
  return *c;
}

Result<CollectionPtr> BaseApp::FindCachedCollectionByNameOrId(std::string_view nameOrId) const {
  auto cache = CachedCollections(*this);
  // Until the cache is first loaded, this is just the database lookup.
  if (!cache) return FindCollectionByNameOrId(nameOrId);

  // list.size() stands for "not found". When both an id and a name match, the smaller index, the
  // earlier row, wins: an id match at 3 and a name match at 1 return list[1].
  size_t best = cache->list.size();
  if (auto it = cache->byId.find(nameOrId); it != cache->byId.end()) best = it->second;
  if (auto it = cache->byLowerName.find(LowerAscii(nameOrId)); it != cache->byLowerName.end()) {
    best = std::min(best, it->second);
  }
  if (best == cache->list.size()) return Fail(db::ErrNoRows());
  return cache->list[best];
}

Result<BaseApp::CollectionReferences> BaseApp::FindCollectionReferences(
    const Collection& collection, const std::vector<std::string>& excludeIds) const {
  auto q = CollectionQuery();
  if (auto ids = NonEmptyUniques(excludeIds); !ids.empty()) q.AndWhere(db::NotIn("id", std::move(ids)));
  auto rows = q.OrderBy({"rowid ASC"}).All();
  if (!rows) return Fail(rows.error());
  CollectionReferences out;
  for (const auto& row : *rows) {
    auto c = Collection::FromRow(row);
    if (!c) return Fail(c.error());
    // A collection that points at the target through several relation fields appears once,
    // carrying all of those fields.
    if (auto fields = RelationsTo(**c, collection.id); !fields.empty()) out.emplace_back(*c, std::move(fields));
  }
  return out;
}

Result<BaseApp::CollectionReferences> BaseApp::FindCachedCollectionReferences(
    const Collection& collection, const std::vector<std::string>& excludeIds) const {
  auto cache = CachedCollections(*this);
  if (!cache) return FindCollectionReferences(collection, excludeIds);
  CollectionReferences out;
  // Gives the same result as FindCollectionReferences, but read from the cached snapshot in row
  // order.
  for (const auto& c : cache->list) {
    if (Excluded(excludeIds, c->id)) continue;
    if (auto fields = RelationsTo(*c, collection.id); !fields.empty()) out.emplace_back(c, std::move(fields));
  }
  return out;
}

bool BaseApp::IsCollectionNameUnique(std::string_view name, const std::vector<std::string>& excludeIds) const {
  // An empty name is never unique. A failed count query also yields false.
  if (name.empty()) return false;
  auto q = CollectionQuery().Select({"COUNT(*)"}).AndWhere(
      db::NewExp("LOWER([[name]])={:name}", {{"name", LowerAscii(name)}}));
  // Excluding a stored collection's own id lets it keep, or re-case, its current name.
  if (auto ids = NonEmptyUniques(excludeIds); !ids.empty()) q.AndWhere(db::NotIn("id", std::move(ids)));
  auto count = q.Scalar();
  return count && count->AsInt() == 0;
}

Result<> BaseApp::ReloadCachedCollections() {
  auto all = FindAllCollections();
  if (!all) {
    // A read failure counts as an error only while the collections table exists.
    if (HasTable(kCollectionsTable)) return Fail(all.error());
    // A data folder whose system tables are not created yet: no cache, so
    // lookups read the table once it exists.
    Store().Remove(kCachedCollectionsKey);
    return Ok();
  }
  // Each reload puts a new immutable snapshot in place of the old one. A caller already holding
  // the old CachePtr keeps reading that snapshot.
  Store().Set(kCachedCollectionsKey, std::any(CachePtr(std::make_shared<CollectionsCache>(std::move(*all)))));
  return Ok();
}

}  // namespace tw::core
