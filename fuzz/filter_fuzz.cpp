// Feeds arbitrary bytes to the filter parser and builder (with the simple
// resolver) and prepares the resulting condition on an in-memory SQLite
// table. Bytes after a NUL become the value of the placeholder {:p}.
// Invariants: no crash; the condition's SQL never holds a ";" (every
// literal is bound); it compiles to exactly one statement or fails with a
// plain SQLite error; every parameter it names is bound.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tw/tools/db/query.h"
#include "tw/tools/search/filter.h"
#include "tw/tools/search/simple_field_resolver.h"

namespace {

sqlite3* OpenTable() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) std::abort();
  const char* setup =
      "CREATE TABLE items (id TEXT PRIMARY KEY, title TEXT, n REAL, data JSON);"
      "INSERT INTO items VALUES ('a', 'x', 1, '{\"k\":[1,2]}'), ('b', NULL, NULL, NULL), ('c', '', 0, 'x');";
  if (sqlite3_exec(db, setup, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
  return db;
}

void Bind(sqlite3_stmt* st, const tw::db::Params& params) {
  int n = sqlite3_bind_parameter_count(st);
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(st, i);
    const tw::db::Value* v = name ? params.Find(name + 1) : nullptr;
    if (!v) {
      std::fprintf(stderr, "unbound parameter %s\n", name ? name : "?");
      std::abort();
    }
    if (v->IsNull()) {
      sqlite3_bind_null(st, i);
    } else if (v->IsInt()) {
      sqlite3_bind_int64(st, i, v->AsInt());
    } else if (v->IsFloat()) {
      sqlite3_bind_double(st, i, v->AsFloat());
    } else {
      std::string s = v->AsText();
      sqlite3_bind_text(st, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4000) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view filter = input.substr(0, input.find('\0'));
  std::vector<tw::search::FilterParams> params;
  if (filter.size() < input.size()) {
    std::string_view value = input.substr(filter.size() + 1);
    params.push_back({{"p", boost::json::string(value)}});
  }

  (void)tw::search::Parse(filter);

  static tw::search::SimpleFieldResolver resolver({"id", "title", "n", R"(^data\.[\w\.:]+$)"});
  auto expr = tw::search::BuildExpr(filter, resolver, params);
  if (!expr) return 0;

  tw::db::Params bound;
  std::string cond = (*expr)->Build(bound);
  if (cond.find(';') != std::string::npos) {
    std::fprintf(stderr, "';' in the condition: %s\n", cond.c_str());
    std::abort();
  }

  static sqlite3* db = OpenTable();
  std::string sql = "SELECT id FROM items WHERE " + tw::db::ResolveMarkers(cond);
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) {
    // A plain failure (e.g. a function SQLite lacks) is fine.
    return 0;
  }
  if (tail && *tail) {
    std::fprintf(stderr, "more than one statement: %s\n", sql.c_str());
    std::abort();
  }
  Bind(st, bound);
  for (int i = 0; i < 10 && sqlite3_step(st) == SQLITE_ROW; ++i) {
  }
  sqlite3_finalize(st);
  return 0;
}
