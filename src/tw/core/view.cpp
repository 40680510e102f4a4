// View collections: creating and dropping their SQL views, deriving their
// fields from the query and test-running a query. A view query is SQL by
// design, so it is checked to be one read-only SELECT before anything runs it.
#include "tw/core/view.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <set>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/field_file.h"
#include "tw/core/record.h"
#include "tw/core/view_query_parser.h"
#include "tw/tools/security/random.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace {

// Casts to unsigned char before std::isspace, since passing a negative char value to it is
// undefined.
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// ASCII case-insensitive equality: the lengths must match, then each byte pair is compared after
// std::tolower, so "With" equals "WITH" but "selects" does not equal "select".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs the query only for its effect; any result is dropped and just the error is passed on.
Result<> Exec(db::Query q) {
  auto r = q.Execute();
  if (!r) return Fail(r.error());
  return Ok();
}

// The first word of `sql` after white space and comments.
std::string FirstWord(std::string_view s) {
  size_t i = 0;
  for (;;) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (s.substr(i, 2) == "--") {
      size_t nl = s.find('\n', i);
      i = nl == std::string_view::npos ? s.size() : nl + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? s.size() : end + 2;
    } else {
      break;
    }
  }
  // The word holds ASCII letters and underscores only, so "SELECT1" yields "SELECT" and a query
  // starting with "(" yields an empty word.
  size_t j = i;
  while (j < s.size() && (std::isalpha(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
  return std::string(s.substr(i, j - i));
}

constexpr const char* kNotReadOnly = "the view query must be a single read-only SELECT statement";

}  // namespace

// Only white space is trimmed at the front, while trailing white space and semicolons are both
// dropped: "  select 1 ;; " becomes "select 1". What remains must hold no ";" outside quoted text,
// so "select ';'" passes but "select 1; select 2" fails.
Result<std::string> normalizeViewSelectQuery(std::string_view query) {
  auto drop = [](char c) { return IsSpace(c) || c == ';'; };
  while (!query.empty() && IsSpace(query.front())) query.remove_prefix(1);
  while (!query.empty() && drop(query.back())) query.remove_suffix(1);

  // Holds the character that closes the open quoted run, or 0 outside one; "[" is closed by "]".
  char quote = 0;
  for (char c : query) {
    if (quote) {
      if (c == quote) quote = 0;  // a doubled quote reopens at once
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == ';') {
      return Fail("multiple statements are not supported");
    }
  }
  return std::string(query);
}

Result<> checkReadOnlySelect(App& app, std::string_view query) {
  // The keyword check and the preparation both work on the text returned by db::ResolveMarkers,
  // not on the raw query.
  std::string sql = db::ResolveMarkers(query);
  std::string first = FirstWord(sql);
  // A WITH query passes this first test; whether its final statement only reads is left to SQLite
  // below.
  if (!EqualFold(first, "select") && !EqualFold(first, "with")) return Fail(kNotReadOnly);

  auto exec = app.DB().readExecutor();
  if (!exec) return Fail("sql: the app has no database");
  return exec->WithConn(nullptr, [&](db::Conn& c) -> Result<> {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    // The query is compiled here but never stepped, so it does not run; on success `tail` points
    // just past the first statement.
    if (sqlite3_prepare_v2(c.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail) != SQLITE_OK) {
      return Fail(c.LastError(""));
    }
    // stmt stays null when the text holds no statement at all. sqlite3_stmt_readonly rejects
    // anything that writes, and EXPLAIN forms are refused as well.
    bool readOnly = stmt && sqlite3_stmt_readonly(stmt) && !sqlite3_stmt_isexplain(stmt);
    sqlite3_finalize(stmt);
    if (!readOnly) return Fail(kNotReadOnly);
    // Whatever follows must hold no statement (only white space or comments).
    while (tail && *tail) {
      sqlite3_stmt* next = nullptr;
      const char* rest = nullptr;
      // Preparing the remainder yields a statement only if real SQL follows; leftover comments and
      // white space yield none.
      int rc = sqlite3_prepare_v2(c.handle(), tail, -1, &next, &rest);
      bool more = next != nullptr;
      sqlite3_finalize(next);
      if (rc != SQLITE_OK || more) return Fail("multiple statements are not supported");
      // If nothing was consumed, stopping here keeps the loop from spinning on the same text.
      if (rest == tail) break;
      tail = rest;
    }
    return Ok();
  });
}

// IF EXISTS makes dropping a missing view succeed, which SaveView relies on before every create.
Result<> BaseApp::DeleteView(std::string_view name) {
  return Exec(NonconcurrentDB().NewQuery("DROP VIEW IF EXISTS " + db::QuoteSimpleName(name)));
}

// Replaces any view of that name inside one RunInTransaction call: drop, normalise and check the
// query, create, then read the view's columns back. The first failing step's error is returned.
Result<> BaseApp::SaveView(std::string_view name, std::string_view selectQuery) {
  return RunInTransaction([&](App& tx) -> Result<> {
    if (auto r = tx.DeleteView(name); !r) return r;

    auto query = normalizeViewSelectQuery(selectQuery);
    if (!query) return Fail(query.error());
    if (auto r = checkReadOnlySelect(tx, *query); !r) return r;

    // The line break keeps a trailing "--" comment of the query from
    // swallowing the closing parenthesis.
    std::string sql = "CREATE VIEW " + db::QuoteSimpleName(name) + " AS SELECT * FROM (" + *query + "\n)";
    if (auto r = Exec(tx.NonconcurrentDB().NewQuery(sql)); !r) return r;

    // Reading the new view's columns makes SQLite resolve its SELECT; if that fails, the view is
    // dropped again and the read error is returned.
    if (auto info = tx.TableInfo(name); !info) {
      (void)tx.DeleteView(name);
      return Fail(info.error());
    }
    return Ok();
  });
}

namespace {

// The result columns of `query`, read from a temporary view.
Result<std::vector<TableInfoRow>> getQueryTableInfo(App& app, std::string_view query) {
  std::vector<TableInfoRow> info;
  auto r = app.RunInTransaction([&](App& tx) -> Result<> {
    // A random six-character suffix keeps the temporary name apart from existing views, and
    // creating it through SaveView applies the same query checks.
    std::string name = "_temp_" + security::PseudorandomString(6);
    if (auto r = tx.SaveView(name, query); !r) return r;
    auto rows = tx.TableInfo(name);
    auto dropped = tx.DeleteView(name);
    // The view is dropped before the read result is inspected, and both errors are joined, so a
    // failed read does not skip the drop.
    if (auto err = JoinErrors({ErrOf(rows), ErrOf(dropped)})) return Fail(*err);
    info = std::move(*rows);
    return Ok();
  });
  if (!r) return Fail(r.error());
  return info;
}

}  // namespace

Result<std::string> normalizeViewQueryId(App& app, std::string_view query) {
  auto q = normalizeViewSelectQuery(query);
  if (!q) return Fail(q.error());
  auto info = getQueryTableInfo(app, *q);
  if (!info) return Fail(info.error());

  // The match on the name "id" is exact and case-sensitive, while the type comparison ignores
  // case.
  for (const auto& col : *info) {
    if (col.name == "id" && EqualFold(col.type, "TEXT")) return *q;
  }
  // Otherwise every column is listed by its quoted name and only "id" is cast. For columns (id
  // INTEGER, title TEXT) the result is SELECT CAST(id as TEXT) id,title FROM (query), with the
  // names quoted by db::QuoteSimpleName.
  std::string columns;
  for (const auto& col : *info) {
    if (!columns.empty()) columns += ",";
    std::string quoted = db::QuoteSimpleName(col.name);
    columns += col.name == "id" ? "CAST(" + quoted + " as TEXT) " + quoted : quoted;
  }
  return "SELECT " + columns + " FROM (" + *q + "\n)";
}

// Fields follow the order of the query's result columns. A column whose name equals a parsed alias
// takes the field the parser chose. Any other column becomes the view id field when it is named
// "id", and a JSON field with maxSize 1 otherwise.
Result<FieldsList> BaseApp::CreateViewFields(std::string_view selectQuery) {
  FieldsList fields;
  auto r = RunInTransaction([&](App& tx) -> Result<> {
    auto info = getQueryTableInfo(tx, selectQuery);
    if (!info) return Fail(info.error());
    auto parsed = parseQueryToFields(tx, selectQuery);
    if (!parsed) return Fail(parsed.error());

    bool hasId = false;
    for (const auto& col : *info) {
      FieldPtr field;
      // The first parsed alias equal to the column name wins.
      for (const auto& [alias, qf] : *parsed) {
        if (alias == col.name) {
          field = qf.field;
          break;
        }
      }
      if (!field) {
        auto made = col.name == "id" ? NewViewIdField() : NewFieldWithSettings(field_types::kJSON, {{"maxSize", 1}});
        if (!made) return Fail(made.error());
        field = *made;
      }
      // The field is renamed to the actual result column name.
      field->SetName(col.name);
      if (col.name == "id") hasId = true;
      fields.Add(field);
    }
    // A view without an "id" column is rejected only after all columns have been seen.
    if (!hasId) {
      return Fail("missing required id column (you can use `(ROW_NUMBER() OVER()) as id` if you don't have one)");
    }
    return Ok();
  });
  if (!r) return Fail(r.error());
  return fields;
}

Result<BaseApp::DryRunViewResult> BaseApp::DryRunView(std::string_view selectQuery, int64_t limit) {
  // Field derivation, id normalisation and the sample query all work on this one normalised text.
  auto query = normalizeViewSelectQuery(selectQuery);
  if (!query) return Fail(query.error());

  auto fields = CreateViewFields(*query);
  if (!fields) return Fail(fields.error());

  // The temporary collection carries the derived fields, so each field can be validated against a
  // collection and rows can be turned into records.
  std::string tempName = "temp_view_" + security::PseudorandomString(5);
  auto temp = NewViewCollection(tempName);
  temp->view.viewQuery = *query;
  temp->fields = *fields;
  for (size_t i = 0; i < temp->fields.size(); ++i) {
    const auto& f = temp->fields[i];
    if (auto r = f->ValidateSettings(Context::Background(), *this, *temp); !r) {
      return Fail(Errorf("invalid field {} ({}): {}", types::Quote(f->GetName()), i, r.error()));
    }
  }

  auto normalized = normalizeViewQueryId(*this, *query);
  if (!normalized) return Fail(Errorf("failed to normalize view query id: {}", normalized.error()));

  // The normalised query is wrapped under the temporary collection's name and given a LIMIT whose
  // value is bound as the "limit" parameter; the read-only check runs again on the full wrapped
  // text.
  std::string sql = "SELECT * FROM (SELECT * FROM (" + *normalized + "\n)) AS " + db::QuoteSimpleName(tempName) +
                    " LIMIT {:limit}";
  if (auto r = checkReadOnlySelect(*this, sql); !r) return Fail(r.error());
  auto rows = DB().NewQuery(sql).Bind({{"limit", limit}}).All();
  if (!rows) return Fail(Errorf("failed to retrieve query records: {}", rows.error()));

  DryRunViewResult out;
  out.fields = *fields;
  // Only the fetched rows are checked, so uniqueness is tested among at most `limit` rows: with
  // limit 10, two sampled rows with id "1" fail.
  std::set<std::string> ids;
  for (const auto& row : *rows) {
    auto rec = Record::FromRow(temp, row);
    if (!rec || (*rec)->id.empty()) return Fail("the query could return records with empty or invalid ids");
    if (!ids.insert((*rec)->id).second) return Fail("the query could return records with non-unique ids");
    out.sample.push_back(*rec);
  }
  return out;
}

namespace {

// Caps how many views deep the search for a source file field may go.
constexpr int kMaxViewFileRecursion = 5;

struct SourceFileField {
  CollectionPtr collection;
  const FileField* field = nullptr;
};

// Follows a view column back to the file field it was copied from.
Result<SourceFileField> findViewSourceFileField(App& app, const Collection& view, std::string_view column,
                                                int level) {
  // FindRecordByViewFile starts at level 1, so at most five nested views are followed before this
  // fails.
  if (level > kMaxViewFileRecursion) return Fail("reached the max recursion level of view collection file field queries");
  auto parsed = parseQueryToFields(app, view.view.viewQuery);
  if (!parsed) return Fail(parsed.error());
  for (const auto& [alias, qf] : *parsed) {
    if (alias != column) continue;
    // Only the first alias equal to the column is considered; a computed column, a missing field
    // and a non-file field all end in the same failure below.
    if (!qf.collection || qf.original.empty()) break;
    // When the column comes from another view, the search continues in that view under the
    // column's original expression.
    if (qf.collection->IsView()) return findViewSourceFileField(app, *qf.collection, qf.original, level + 1);
    auto f = qf.collection->fields.GetByName(qf.original);
    auto* file = dynamic_cast<const FileField*>(f.get());
    if (!file) break;
    return SourceFileField{qf.collection, file};
  }
  return Fail("no query file field found");
}

}  // namespace

Result<RecordPtr> BaseApp::FindRecordByViewFile(const CollectionRef& ref, std::string_view fileFieldName,
                                                std::string_view filename) {
  auto view = ResolveCollection(ref);
  if (!view) return Fail(view.error());
  if (!(*view)->IsView()) return Fail("not a view collection");

  auto source = findViewSourceFileField(*this, **view, fileFieldName, 1);
  if (!source) return Fail(source.error());

  // The column is qualified with the source table's name for the filters below.
  const std::string& table = source->collection->name;
  const std::string column = table + "." + source->field->GetName();
  auto q = RecordQuery(source->collection);
  // For a multiple-file field, json_each walks the column as an array and wraps any value that is
  // not a valid JSON array into a one-element array, so the filename matches any element. fmt's
  // doubled braces leave {{_je_file}} in the SQL text, and the 1=1 join condition adds no filter
  // of its own.
  if (source->field->IsMultiple()) {
    q.InnerJoin(fmt::format("json_each(CASE WHEN iif(json_valid([[{0}]]), json_type([[{0}]])='array', FALSE) THEN "
                            "[[{0}]] ELSE json_array([[{0}]]) END) {{{{_je_file}}}}",
                            column),
                db::NewExp("1=1"));
    q.AndWhere(db::HashExp({{"_je_file.value", std::string(filename)}}));
  } else {
    q.AndWhere(db::HashExp({{column, std::string(filename)}}));
  }
  // Only the first matching record is loaded.
  q.Limit(1);
  auto list = LoadRecords(source->collection, q);
  if (!list) return Fail(list.error());
  // No match yields db::ErrNoRows rather than an empty result.
  if (list->empty()) return Fail(db::ErrNoRows());
  return list->front();
}

}  // namespace tw::core
