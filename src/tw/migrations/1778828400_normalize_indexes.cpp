// Adopts stray table indexes (made outside the collection's index list)
// into the lists of the non-system, non-view collections: each stray index
// is dropped and, unless the list already has it under another name (or it
// is an auth collection's default unique index), added to the list; the
// collection save then recreates every listed index.
#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tw/migrations/migrations_internal.h"
#include "tw/tools/dbutils/index.h"

namespace tw::migrations {

using namespace tw::core;

namespace {

std::string Lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

bool IsDefaultAuthIndex(const Collection& c, const dbutils::Index& idx) {
  if (!c.IsAuth() || !idx.unique || idx.columns.size() != 1) return false;
  auto col = Lower(idx.columns[0].name);
  return col == "tokenkey" || col == "email";
}

Result<> Normalize(App& app, CollectionPtr c) {
  auto rows = app.DB()
                  .Select({"name", "sql"})
                  .From("sqlite_master")
                  .AndWhere(db::HashExp({{"type", "index"}, {"tbl_name", c->name}}))
                  .AndWhere(db::NewExp("sql IS NOT NULL AND name NOT LIKE 'sqlite_autoindex_%'"))
                  .All();
  if (!rows) return Fail(rows.error());
  if (rows->empty() && c->indexes.empty()) return Ok();

  std::vector<std::string> listed;
  for (const auto& idx : c->indexes) listed.push_back(Lower(dbutils::ParseIndex(idx).indexName));

  for (const auto& row : *rows) {
    std::string name = row.Text("name");
    if (std::find(listed.begin(), listed.end(), Lower(name)) != listed.end()) continue;

    auto parsed = dbutils::ParseIndex(row.Text("sql"));
    parsed.schemaName.clear();
    parsed.tableName = c->name;
    std::string built = parsed.Build();
    if (built.empty()) return Fail(fmt::format("failed to build sqlite_master index: {}", row.Text("sql")));

    auto drop = app.DB().NewQuery(fmt::format("DROP INDEX IF EXISTS {}", db::QuoteSimpleName(name))).Execute();
    if (!drop) return Fail(Errorf("failed to drop index {}: {}", name, drop.error()));

    if (IsDefaultAuthIndex(*c, parsed)) continue;
    bool duplicate = std::any_of(c->indexes.begin(), c->indexes.end(), [&](const std::string& entry) {
      auto e = dbutils::ParseIndex(entry);
      e.indexName = parsed.indexName;
      e.schemaName = parsed.schemaName;
      e.tableName = parsed.tableName;
      return e.Build() == built;
    });
    if (!duplicate) c->indexes.push_back(built);
  }
  return app.Save(*c);
}

Result<> Up(App& app) {
  auto all = app.FindAllCollections();
  if (!all) return Fail(all.error());
  for (auto& c : *all) {
    if (c->system || c->IsView()) continue;
    if (auto r = Normalize(app, c); !r) return r;
  }
  return Ok();
}

}  // namespace

void AddNormalizeIndexes(MigrationsList& list) { list.Register(Up, {}); }

}  // namespace tw::migrations
