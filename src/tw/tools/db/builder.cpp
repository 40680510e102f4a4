/*
 * Builds SQL text and its bound parameters for selects, writes and schema changes. SelectQuery
 * collects clauses through chained setters and renders them in BuildSql, where the ON, WHERE and
 * HAVING expressions render into one shared Params map. Builder sends selects to its read executor
 * and writes and schema statements to its write executor, and IsReadStatement picks between the
 * two for raw SQL. Caller-supplied names pass through the quoting helpers, while entries that do
 * not look like a name with an optional alias are written as given.
 */
#include "tw/tools/db/builder.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tw::db {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Setting bit 0x20 on both sides folds ASCII letter case, so "as" equals "AS".
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// The words of a select, table or ORDER BY entry: split at white space
// outside quotes, brackets, parentheses and markers. Entries have a few
// words; one with more than fits is an expression used as written.
struct WordList {
  std::array<std::string_view, 6> w;
  size_t n = 0;
  bool overflow = false;
  void Add(std::string_view word) {
    if (n == w.size()) {
      overflow = true;
    } else {
      w[n++] = word;
    }
  }
};

// Splits on white space only at depth zero and outside quotes, so "COUNT(a, b) AS n" gives three
// words: "COUNT(a, b)", "AS" and "n". A quote opens with ", ' or ` and closes on the same
// character, while [ closes on ]. A closing bracket at depth zero is kept as an ordinary
// character.
WordList Words(std::string_view s) {
  WordList words;
  size_t i = 0, start = std::string_view::npos;
  int depth = 0;
  char quote = 0;
  while (i < s.size()) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
    } else if (c == '[') {
      quote = ']';
    } else if (c == '(' || c == '{') {
      ++depth;
    } else if ((c == ')' || c == '}') && depth > 0) {
      --depth;
    } else if (IsSpace(c) && depth == 0) {
      if (start != std::string_view::npos) words.Add(s.substr(start, i - start));
      start = std::string_view::npos;
      ++i;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) words.Add(s.substr(start));
  return words;
}

// A double-quoted word, or a run of letters, digits, '_' and '-', counts as an alias. Anything
// else, such as "a+b", keeps the entry from being split into a name and an alias.
bool IsAlias(std::string_view w) {
  if (w.size() >= 2 && w.front() == '"' && w.back() == '"') return true;
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void AppendTrimmed(std::string& out, std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  out.append(s);
}

// "t", "t a", "t AS a"; anything longer is an expression used as written.
void AppendAliased(std::string& out, std::string_view entry) {
  // One word needs no splitting.
  if (!entry.empty() && std::none_of(entry.begin(), entry.end(), [](char c) { return IsSpace(c); })) {
    return AppendQuotedName(out, entry);
  }
  // Marker words ("{{table}} {{alias}}", as joins are written) are used as
  // written: the last word ends in a brace, so it is no alias to quote.
  std::string_view t = entry;
  while (!t.empty() && IsSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && IsSpace(t.back())) t.remove_suffix(1);
  // For example, "{{users}} {{u}}" is appended trimmed, while "{{t}} (x)" contains '(' and goes on
  // to the word split.
  if (t.starts_with("{{") && t.ends_with("}}") && std::none_of(t.begin(), t.end(), [](char c) {
        return c == '"' || c == '\'' || c == '`' || c == '[' || c == '(';
      })) {
    out.append(t);
    return;
  }
  auto w = Words(entry);
  if (!w.overflow) {
    if (w.n == 1) return AppendQuotedName(out, w.w[0]);
    // Two words are a name and an alias only when the second passes IsAlias. "users u" is quoted
    // part by part, while "users u.x" is written as given.
    if (w.n == 2 && IsAlias(w.w[1])) {
      AppendQuotedName(out, w.w[0]);
      out += ' ';
      return AppendQuotedSimpleName(out, w.w[1]);
    }
    // The AS keyword matches in any letter case and is always written back as upper-case " AS ".
    if (w.n == 3 && IEquals(w.w[1], "AS") && IsAlias(w.w[2])) {
      AppendQuotedName(out, w.w[0]);
      out += " AS ";
      return AppendQuotedSimpleName(out, w.w[2]);
    }
  }
  AppendTrimmed(out, entry);
}

// "col", "col DESC", "col ASC NULLS LAST".
void AppendTerm(std::string& out, std::string_view entry) {
  // An empty or all-blank entry appends nothing.
  auto w = Words(entry);
  if (w.n == 0) return;
  // With one word the range is empty and all_of is true, so "col" is quoted. In "col DESC", col is
  // quoted and DESC is copied as written, while "col + 1" fails the check and stays as written.
  bool keywords = !w.overflow && std::all_of(w.w.begin() + 1, w.w.begin() + w.n, [](std::string_view k) {
    return IEquals(k, "ASC") || IEquals(k, "DESC") || IEquals(k, "NULLS") || IEquals(k, "FIRST") ||
           IEquals(k, "LAST");
  });
  if (!keywords) return AppendTrimmed(out, entry);
  AppendQuotedName(out, w.w[0]);
  for (size_t i = 1; i < w.n; ++i) {
    out += ' ';
    out.append(w.w[i]);
  }
}

// The entries mapped by `append` and joined with ", ".
template <class F>
void AppendJoined(std::string& out, const std::vector<std::string>& items, F append) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    append(out, items[i]);
  }
}

// A table name in a write or schema statement: always quoted, dotted names
// part by part, never left as written.
std::string QuoteTable(std::string_view name) {
  std::string out;
  bool quoted = false;
  size_t start = 0;
  // The loop runs one past the end so that the final part is emitted at i == size. Dots inside
  // double quotes do not split: main."a.b" gives QuoteSimpleName("main") and QuoteSimpleName of
  // "a.b" with its quotes kept, joined by a dot.
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] == '"') {
      quoted = !quoted;
    } else if (i == name.size() || (name[i] == '.' && !quoted)) {
      if (!out.empty()) out += '.';
      out += QuoteSimpleName(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

template <class F>
std::string JoinMapped(const std::vector<std::string>& items, F f) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += f(s);
  }
  return out;
}

// Each value gets a fresh name from NextParamName and is stored in params. The SQL receives only
// the "{:name}" placeholder, not the value itself.
std::string BindValue(Params& params, const Value& v) {
  std::string name = NextParamName(params);
  std::string marker = "{:" + name + "}";
  params.Set(std::move(name), v);
  return marker;
}

// Checks whether s starts with a UTF-8 encoded Unicode space and, if so, sets len to its byte
// length. b() returns 0 past the end, which matches none of the lead bytes tested, so short input
// is never read beyond its size.
bool IsUnicodeSpace(std::string_view s, size_t& len) {
  auto b = [&](size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned c0 = b(0), c1 = b(1), c2 = b(2);
  if (c0 == 0xC2 && (c1 == 0x85 || c1 == 0xA0)) {  // U+0085, U+00A0
    len = 2;
    return true;
  }
  if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) {  // U+1680
    len = 3;
    return true;
  }
  if (c0 == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
    len = 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    return true;
  }
  if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) {  // U+205F
    len = 3;
    return true;
  }
  if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) {  // U+3000
    len = 3;
    return true;
  }
  if (c0 == 0xEF && c1 == 0xBB && c2 == 0xBF) {  // U+FEFF
    len = 3;
    return true;
  }
  return false;
}

}  // namespace

// Skips leading ASCII and Unicode white space, then returns true when the text starts with SELECT
// or WITH in any letter case. Empty or all-blank text is not a read.
bool IsReadStatement(std::string_view sql) {
  for (;;) {
    if (sql.empty()) return false;
    if (IsSpace(sql[0])) {
      sql.remove_prefix(1);
      continue;
    }
    size_t len = 0;
    if (IsUnicodeSpace(sql, len)) {
      sql.remove_prefix(len);
      continue;
    }
    break;
  }
  auto starts = [&](std::string_view word) { return sql.size() >= word.size() && IEquals(sql.substr(0, word.size()), word); };
  return starts("SELECT") || starts("WITH");
}

// ---------------------------------------------------------------- SelectQuery

SelectQuery::SelectQuery(std::shared_ptr<Executor> exec, std::vector<std::string> cols)
    : exec_(std::move(exec)), select_(std::move(cols)) {}

SelectQuery& SelectQuery::Distinct(bool d) {
  distinct_ = d;
  return *this;
}

SelectQuery& SelectQuery::Select(std::vector<std::string> cols) {
  select_ = std::move(cols);
  return *this;
}

SelectQuery& SelectQuery::AndSelect(std::vector<std::string> cols) {
  select_.insert(select_.end(), std::make_move_iterator(cols.begin()), std::make_move_iterator(cols.end()));
  return *this;
}

SelectQuery& SelectQuery::From(std::vector<std::string> tables) {
  from_ = std::move(tables);
  return *this;
}

SelectQuery& SelectQuery::Where(Expr e) {
  where_ = std::move(e);
  return *this;
}

SelectQuery& SelectQuery::AndWhere(Expr e) {
  // The first condition is used alone, and later ones wrap the current tree. So
  // AndWhere(a).OrWhere(b).AndWhere(c) yields And(Or(a, b), c).
  where_ = where_ ? And({where_, std::move(e)}) : std::move(e);
  return *this;
}

SelectQuery& SelectQuery::OrWhere(Expr e) {
  where_ = where_ ? Or({where_, std::move(e)}) : std::move(e);
  return *this;
}

SelectQuery& SelectQuery::InnerJoin(std::string table, Expr on) {
  if (joins_.empty()) joins_.reserve(4);  // queries with joins usually have several
  joins_.push_back({"INNER JOIN", std::move(table), std::move(on)});
  return *this;
}

SelectQuery& SelectQuery::LeftJoin(std::string table, Expr on) {
  if (joins_.empty()) joins_.reserve(4);
  joins_.push_back({"LEFT JOIN", std::move(table), std::move(on)});
  return *this;
}

SelectQuery& SelectQuery::OrderBy(std::vector<std::string> cols) {
  orderBy_ = std::move(cols);
  return *this;
}

SelectQuery& SelectQuery::AndOrderBy(std::vector<std::string> cols) {
  orderBy_.insert(orderBy_.end(), std::make_move_iterator(cols.begin()), std::make_move_iterator(cols.end()));
  return *this;
}

SelectQuery& SelectQuery::GroupBy(std::vector<std::string> cols) {
  groupBy_ = std::move(cols);
  return *this;
}

SelectQuery& SelectQuery::AndGroupBy(std::vector<std::string> cols) {
  groupBy_.insert(groupBy_.end(), std::make_move_iterator(cols.begin()), std::make_move_iterator(cols.end()));
  return *this;
}

SelectQuery& SelectQuery::Having(Expr e) {
  having_ = std::move(e);
  return *this;
}

SelectQuery& SelectQuery::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

SelectQuery& SelectQuery::Offset(int64_t n) {
  offset_ = n;
  return *this;
}

// Merged into the query's own map, which Build copies before rendering adds more values.
SelectQuery& SelectQuery::Bind(const Params& p) {
  params_.Merge(p);
  return *this;
}

SelectQuery& SelectQuery::WithContext(Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}

SelectQuery& SelectQuery::WithExecHook(ExecHook h) {
  hook_ = std::move(h);
  return *this;
}

// Clauses are appended in SQL order, and each ON, WHERE or HAVING expression adds its values to
// params in that same order. An expression that renders empty drops its keyword as well, and an
// empty select_ is written as "*".
std::string SelectQuery::BuildSql(Params& params) const {
  std::string sql;
  sql.reserve(256 + 96 * joins_.size());
  sql += distinct_ ? "SELECT DISTINCT " : "SELECT ";
  if (select_.empty()) {
    sql += '*';
  } else {
    AppendJoined(sql, select_, AppendAliased);
  }
  if (!from_.empty()) {
    sql += " FROM ";
    AppendJoined(sql, from_, AppendAliased);
  }
  for (const auto& j : joins_) {
    sql += ' ';
    sql += j.kind;
    sql += ' ';
    AppendAliased(sql, j.table);
    if (j.on) {
      std::string on = j.on->Build(params);
      if (!on.empty()) {
        sql += " ON ";
        sql += on;
      }
    }
  }
  if (where_) {
    std::string w = where_->Build(params);
    if (!w.empty()) {
      sql += " WHERE ";
      sql += w;
    }
  }
  if (!groupBy_.empty()) {
    sql += " GROUP BY ";
    AppendJoined(sql, groupBy_, AppendTerm);
  }
  if (having_) {
    std::string h = having_->Build(params);
    if (!h.empty()) {
      sql += " HAVING ";
      sql += h;
    }
  }
  if (!orderBy_.empty()) {
    sql += " ORDER BY ";
    AppendJoined(sql, orderBy_, AppendTerm);
  }
  // A negative limit_ means no limit. SQLite accepts OFFSET only after LIMIT, and there LIMIT -1
  // means no limit, so an offset alone is written as "LIMIT -1 OFFSET n".
  if (limit_ >= 0) {
    sql += " LIMIT ";
    sql += std::to_string(limit_);
  } else if (offset_ > 0) {
    sql += " LIMIT -1";
  }
  if (offset_ > 0) {
    sql += " OFFSET ";
    sql += std::to_string(offset_);
  }
  return sql;
}

// Works on a copy of params_, so the builder stays const and each Build starts from the same bound
// values. The executor, context and hook travel with the Query.
Query SelectQuery::Build() const {
  Params params = params_;
  std::string sql = BuildSql(params);
  Query q(exec_, std::move(sql));
  q.Bind(params);
  if (ctx_) q.WithContext(*ctx_);
  if (hook_) q.WithExecHook(hook_);
  return q;
}

// The subquery is copied into the expression, so later changes to this SelectQuery do not affect
// it. At build time its own bound values are merged into the outer map before its SQL is rendered,
// and the text is returned without surrounding parentheses.
Expr SelectQuery::AsExpr() const {
  class Sub : public Expression {
   public:
    explicit Sub(SelectQuery q) : q_(std::move(q)) {}
    std::string Build(Params& params) const override {
      params.Merge(q_.params_);
      return q_.BuildSql(params);
    }

   private:
    SelectQuery q_;
  };
  return std::make_shared<Sub>(*this);
}

// ---------------------------------------------------------------- Builder

Query Builder::NewQuery(std::string sql) const {
  // Raw SQL is routed by IsReadStatement: text starting with SELECT or WITH goes to the read
  // executor, everything else to the write executor.
  const auto& exec = IsReadStatement(sql) ? read_ : write_;
  return Query(exec, std::move(sql));
}

SelectQuery Builder::Select(std::vector<std::string> cols) const { return SelectQuery(read_, std::move(cols)); }

Query Builder::Insert(std::string_view table, const ColumnMap& cols) const {
  // With no columns, the row takes every default and nothing is bound.
  if (cols.empty()) return Query(write_, "INSERT INTO " + QuoteTable(table) + " DEFAULT VALUES");
  Params params;
  std::string names, values;
  // Names and placeholders are emitted in the same pass over the map, so the column list and the
  // value list line up.
  for (const auto& [name, v] : cols) {
    if (!names.empty()) {
      names += ", ";
      values += ", ";
    }
    names += QuoteSimpleName(name);
    values += BindValue(params, v);
  }
  Query q(write_, fmt::format("INSERT INTO {} ({}) VALUES ({})", QuoteTable(table), names, values));
  q.Bind(params);
  return q;
}

Query Builder::Upsert(std::string_view table, const ColumnMap& cols, std::vector<std::string> constraints) const {
  Query insert = Insert(table, cols);
  // An empty column map leaves nothing to update, so the plain DEFAULT VALUES insert is returned
  // without ON CONFLICT.
  if (cols.empty()) return insert;
  std::string sql = insert.sql() + " ON CONFLICT";
  if (!constraints.empty()) {
    sql += " (" + JoinMapped(constraints, [](const std::string& c) { return QuoteSimpleName(c); }) + ")";
  }
  std::string sets;
  for (const auto& [name, v] : cols) {
    if (!sets.empty()) sets += ", ";
    std::string c = QuoteSimpleName(name);
    // excluded refers to the row that failed to insert, so each column is overwritten with the
    // value just offered for it.
    sets += c + "=excluded." + c;
  }
  sql += " DO UPDATE SET " + sets;
  Query q(write_, std::move(sql));
  q.Bind(insert.params());
  return q;
}

Query Builder::Update(std::string_view table, const ColumnMap& cols, Expr where) const {
  if (cols.empty()) {
    // An update needs at least one SET item, so the error is returned inside a failed Query with
    // empty SQL instead of building any text.
    return Query::Failed(write_, "", Errorf("sql: update of {} with no columns", table));
  }
  Params params;
  std::string sets;
  for (const auto& [name, v] : cols) {
    if (!sets.empty()) sets += ", ";
    sets += QuoteSimpleName(name) + "=" + BindValue(params, v);
  }
  std::string sql = "UPDATE " + QuoteTable(table) + " SET " + sets;
  if (where) {
    // SET values are bound first and WHERE then renders into the same map, so its values are added
    // after theirs.
    std::string w = where->Build(params);
    if (!w.empty()) sql += " WHERE " + w;
  }
  Query q(write_, std::move(sql));
  q.Bind(params);
  return q;
}

Query Builder::Delete(std::string_view table, Expr where) const {
  Params params;
  std::string sql = "DELETE FROM " + QuoteTable(table);
  if (where) {
    std::string w = where->Build(params);
    if (!w.empty()) sql += " WHERE " + w;
  }
  Query q(write_, std::move(sql));
  q.Bind(params);
  return q;
}

Query Builder::CreateTable(std::string_view table, const ColumnDefs& cols, std::string_view options) const {
  std::string defs;
  for (const auto& [name, def] : cols) {
    if (!defs.empty()) defs += ", ";
    defs += QuoteSimpleName(name);
    if (!def.empty()) defs += " " + def;
  }
  std::string sql = "CREATE TABLE " + QuoteTable(table) + " (" + defs + ")";
  if (!options.empty()) sql += " " + std::string(options);
  return Query(write_, std::move(sql));
}

Query Builder::RenameTable(std::string_view oldName, std::string_view newName) const {
  return Query(write_, "ALTER TABLE " + QuoteTable(oldName) + " RENAME TO " + QuoteSimpleName(newName));
}

Query Builder::DropTable(std::string_view table) const { return Query(write_, "DROP TABLE " + QuoteTable(table)); }

Query Builder::TruncateTable(std::string_view table) const {
  // SQLite has no TRUNCATE statement, so a DELETE with no condition is used instead.
  return Query(write_, "DELETE FROM " + QuoteTable(table));
}

Query Builder::AddColumn(std::string_view table, std::string_view col, std::string_view type) const {
  std::string sql = "ALTER TABLE " + QuoteTable(table) + " ADD COLUMN " + QuoteSimpleName(col);
  if (!type.empty()) sql += " " + std::string(type);
  return Query(write_, std::move(sql));
}

Query Builder::DropColumn(std::string_view table, std::string_view col) const {
  return Query(write_, "ALTER TABLE " + QuoteTable(table) + " DROP COLUMN " + QuoteSimpleName(col));
}

Query Builder::RenameColumn(std::string_view table, std::string_view oldName, std::string_view newName) const {
  return Query(write_, "ALTER TABLE " + QuoteTable(table) + " RENAME COLUMN " + QuoteSimpleName(oldName) + " TO " +
                           QuoteSimpleName(newName));
}

namespace {
std::string IndexSql(const char* kind, std::string_view table, std::string_view name,
                     const std::vector<std::string>& cols) {
  // The index name and the columns are quoted as simple names and the table through QuoteTable,
  // giving "<kind> <name> ON <table> (<a>, <b>)".
  return fmt::format("{} {} ON {} ({})", kind, QuoteSimpleName(name), QuoteTable(table),
                     JoinMapped(cols, [](const std::string& c) { return QuoteSimpleName(c); }));
}
}  // namespace

Query Builder::CreateIndex(std::string_view table, std::string_view name, const std::vector<std::string>& cols) const {
  return Query(write_, IndexSql("CREATE INDEX", table, name, cols));
}

Query Builder::CreateUniqueIndex(std::string_view table, std::string_view name,
                                 const std::vector<std::string>& cols) const {
  return Query(write_, IndexSql("CREATE UNIQUE INDEX", table, name, cols));
}

// The table argument is unused, because SQLite's DROP INDEX names only the index.
Query Builder::DropIndex(std::string_view, std::string_view name) const {
  return Query(write_, "DROP INDEX " + QuoteSimpleName(name));
}

Query Builder::AlterColumn(std::string_view table, std::string_view col, std::string_view type) const {
  // The statement is still built, so the failed Query carries the SQL it would have run along with
  // the error.
  std::string sql = fmt::format("ALTER TABLE {} ALTER COLUMN {} {}", QuoteTable(table), QuoteSimpleName(col), type);
  return Query::Failed(write_, std::move(sql),
                       Error(fmt::format("altering column {} of table {}: SQLite does not support altering "
                                         "columns; create a new table, copy the rows and rename it",
                                         col, table)));
}

}  // namespace tw::db
