/*
 * Turns query text with {{name}}, [[name]] and {:name} markers into SQLite SQL and runs it.
 * Rewrite is the one scanner behind three renderings: ResolveMarkers for resolvedSql,
 * ResolveMarkersNumbered for running (parameters become :__twN, with the real names kept in
 * numbered_), and DisplaySql for the log echo. Run resolves the text once, then wraps one attempt
 * in a closure that a hook may call several times. Each attempt runs RunOn on a connection from
 * the executor's WithConn: it prepares, binds (BindAll, which maps numbered names back through
 * ParamKey) and steps each statement of the text in turn, and ReadValue turns each column into a
 * Value. All, One, Column, Scalar and Each differ only in their row callback and reset.
 */
#include "tw/tools/db/query.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace tw::db {

// ---------------------------------------------------------------- markers

namespace {

// Characters allowed in a {:name} marker; any other character ends the name, and the marker only
// counts if that character is '}'.
bool IsParamChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where a string literal, quoted identifier or comment starting at `i` ends
// (one past it); `i` itself when none starts there.
size_t RegionEnd(std::string_view s, size_t i) {
  // An unterminated region runs to the end of the text, so one stray quote hides every marker
  // after it. The returned end includes the closer: for 'a'b starting at 0 the result is 3.
  auto to = [&](std::string_view close, size_t from) {
    size_t j = s.find(close, from);
    return j == std::string_view::npos ? s.size() : j + close.size();
  };
  switch (s[i]) {
    case '\'':
      return to("'", i + 1);
    case '"':
      return to("\"", i + 1);
    case '`':
      return to("`", i + 1);
    // A single [ opens a bracket-quoted identifier; Rewrite tests for [[ first, so only a [ that
    // does not start a closed [[...]] marker gets here.
    case '[':
      return to("]", i + 1);
    case '-':
      // A line comment ends after its newline, which is copied with it; a lone '-' or '/' is
      // ordinary text.
      if (i + 1 < s.size() && s[i + 1] == '-') return to("\n", i + 2);
      break;
    case '/':
      if (i + 1 < s.size() && s[i + 1] == '*') return to("*/", i + 2);
      break;
  }
  return i;
}

// The characters that may start a marker, a quoted region or a comment.
constexpr auto kSpecial = [] {
  // '{' and '[' cover both the markers and bracket quotes; every other byte is skipped in one step
  // with no further test.
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("{['\"`-/")) t[c] = true;
  return t;
}();

// Walks `sql`, handing identifier markers (their inner text) to `ident`
// and parameter markers (the name) to `param`; both append to `out`.
// Quoted regions and comments are copied as they are.
template <class Ident, class Param>
std::string Rewrite(std::string_view s, Ident ident, Param param) {
  std::string out;
  // Leaves some room for growth, because resolved identifiers gain quotes and numbered parameters
  // can be longer than the names they replace.
  out.reserve(s.size() + s.size() / 8 + 16);
  const char* p = s.data();
  const size_t n = s.size();
  // Text since `run` (plain text, quoted regions, comments) is copied in one
  // piece when a marker or the end is reached.
  size_t i = 0, run = 0;
  auto flush = [&](size_t to) {
    if (to > run) out.append(p + run, to - run);
  };
  // Plain bytes only advance i; flush copies them later along with the rest of the run.
  while (i < n) {
    char c = p[i];
    if (!kSpecial[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    // Example: in {{users}} at i=0 the scan stops at j=7, the first of the closing }}, so the
    // inner text is users (length 7-0-2=5) and scanning resumes at 9. The closing pair must repeat
    // the opening bracket, so {{a]] is not a marker.
    if ((c == '{' || c == '[') && i + 1 < n && p[i + 1] == c) {
      size_t j = i + 2;
      while (j + 1 < n && !(p[j] == (c == '{' ? '}' : ']') && p[j + 1] == p[j])) ++j;
      // Without a closing pair the opener is not a marker. A '[' then falls to RegionEnd as a
      // bracket quote, and a '{' stays plain text.
      if (j + 1 < n) {
        flush(i);
        ident(out, std::string_view(p + i + 2, j - i - 2));
        i = run = j + 2;
        continue;
      }
    } else if (c == '{' && i + 1 < n && p[i + 1] == ':') {
      size_t j = i + 2;
      while (j < n && IsParamChar(p[j])) ++j;
      // The name must be non-empty and end directly at '}', so {:} and {:a b} stay as written.
      if (j > i + 2 && j < n && p[j] == '}') {
        flush(i);
        param(out, std::string_view(p + i + 2, j - i - 2));
        i = run = j + 1;
        continue;
      }
    }
    // A quoted region or comment is skipped whole, so markers inside it are copied untouched; any
    // other special byte just advances by one.
    size_t end = RegionEnd(s, i);
    i = end == i ? i + 1 : end;
  }
  flush(n);
  return out;
}

// A complete double-quoted identifier: quotes inside only as doubled pairs.
bool IsQuotedIdent(std::string_view s) {
  // Example: "a""b" (6 chars) is accepted. "a"" is not, because its inner quote at 2 could only
  // pair with the closing quote, which the i + 2 bound excludes.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '"') continue;
    if (i + 2 < s.size() && s[i + 1] == '"') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

// How a character of a name is quoted: 0 as it is, 1 a dot between
// parts, 2 anything the general path has to look at.
constexpr auto kNameChar = [] {
  std::array<uint8_t, 256> t{};
  t['.'] = 1;
  // These bytes send marker-looking names, expressions, stars and pre-quoted parts to the general
  // path; all other bytes, spaces included, are copied between the quotes as they are.
  for (unsigned char c : std::string_view("\"({[*")) t[c] = 2;
  return t;
}();

// Quoted names, expressions and stars.
void AppendQuotedNameParts(std::string& out, std::string_view name);

}  // namespace

void AppendQuotedSimpleName(std::string& out, std::string_view name) {
  // An already complete quoted identifier is kept, so quoting a name twice does not change it.
  if (IsQuotedIdent(name)) {
    out.append(name);
    return;
  }
  out += '"';
  // Each inner quote is doubled: a"b becomes "a""b".
  for (size_t i = 0; i < name.size();) {
    size_t q = name.find('"', i);
    if (q == std::string_view::npos) {
      out.append(name.data() + i, name.size() - i);
      break;
    }
    out.append(name.data() + i, q + 1 - i);
    out += '"';
    i = q + 1;
  }
  out += '"';
}

std::string QuoteSimpleName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 2);
  AppendQuotedSimpleName(out, name);
  return out;
}

void AppendQuotedName(std::string& out, std::string_view name) {
  // The common case, a plain or dotted name without quotes, brackets or
  // stars: each part quoted as it is, written in one pass.
  char buf[256];
  // Each byte writes at most three bytes (a dot becomes "."), so names of up to (256-2)/3 = 84
  // bytes always fit together with the two outer quotes. Example: a.b becomes "a"."b".
  if (name.size() <= (sizeof buf - 2) / 3) {
    char* p = buf;
    *p++ = '"';
    for (char c : name) {
      uint8_t kind = kNameChar[static_cast<unsigned char>(c)];
      if (kind == 0) {
        *p++ = c;
      } else if (kind == 1) {
        *p++ = '"';
        *p++ = '.';
        *p++ = '"';
      } else {
        // Nothing has been written to out yet, so the general path starts again from the original
        // name.
        return AppendQuotedNameParts(out, name);
      }
    }
    *p++ = '"';
    out.append(buf, static_cast<size_t>(p - buf));
    return;
  }
  AppendQuotedNameParts(out, name);
}

namespace {

void AppendQuotedNameParts(std::string& out, std::string_view name) {
  // Expressions and markers are kept as written.
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Any '(' or any {{ or [[ keeps the whole name unquoted, e.g. count(*) or {{t}}.id.
    if (c == '(' || ((c == '{' || c == '[') && i + 1 < name.size() && name[i + 1] == c)) {
      out.append(name);
      return;
    }
  }
  bool quoted = false;
  size_t start = 0;
  auto part = [&](std::string_view p, bool first) {
    if (!first) out += '.';
    if (p == "*") {
      out += '*';
    } else {
      AppendQuotedSimpleName(out, p);
    }
  };
  bool first = true;
  // Dots inside a double-quoted part do not split. "my.t".c gives the parts "my.t" (kept as it is)
  // and c, rendered "my.t"."c"; t.* gives "t".*.
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '"') {
      quoted = !quoted;
    } else if (name[i] == '.' && !quoted) {
      part(name.substr(start, i - start), first);
      first = false;
      start = i + 1;
    }
  }
  // The last part, or the whole name when it has no unquoted dot.
  part(name.substr(start), first);
}

}  // namespace

std::string QuoteName(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  AppendQuotedName(out, name);
  return out;
}

std::string ResolveMarkers(std::string_view sql) {
  // Without a '{' or '[' no marker can occur, so the text is copied without scanning.
  if (sql.find_first_of("{[") == std::string_view::npos) return std::string(sql);
  return Rewrite(
      sql, [](std::string& out, std::string_view name) { AppendQuotedName(out, name); },
      [](std::string& out, std::string_view name) {
        out += ':';
        out += name;
      });
}

// The views pushed into names point into sql, so they stay valid only as long as that text does.
std::string ResolveMarkersNumbered(std::string_view sql, std::vector<std::string_view>& names) {
  names.clear();
  // Text that already holds __tw could clash with the generated names, so it keeps its own names
  // and names stays empty, which ParamKey reads as not numbered.
  if (sql.find("__tw") != std::string_view::npos) return ResolveMarkers(sql);
  if (sql.find_first_of("{[") == std::string_view::npos) return std::string(sql);
  // Long parameter lists (large IN lists) are deduplicated through an index.
  std::unordered_map<std::string_view, size_t> index;
  return Rewrite(
      sql, [](std::string& out, std::string_view name) { AppendQuotedName(out, name); },
      [&](std::string& out, std::string_view name) {
        // Example: {:a} {:b} {:a} becomes :__tw1 :__tw2 :__tw1 with names [a, b]. Up to 16
        // distinct names are searched linearly. Adding the 17th builds the map over all of them,
        // and from then on only the map is used.
        size_t n = 0;
        if (index.empty()) {
          n = size_t(std::find(names.begin(), names.end(), name) - names.begin());
          if (n == names.size()) {
            names.push_back(name);
            if (names.size() > 16) {
              for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
            }
          }
        } else if (auto [it, added] = index.emplace(name, names.size()); added) {
          n = names.size();
          names.push_back(name);
        } else {
          n = it->second;
        }
        fmt::format_to(std::back_inserter(out), ":__tw{}", n + 1);
      });
}

// Works on the unresolved text. Identifiers appear in backticks: a.b becomes `a`.`b`, split at the
// first dot unless the name has a parenthesis. Bound parameters appear as literals, and unbound
// ones stay as {:name}.
std::string DisplaySql(const Query& q) {
  return Rewrite(
      q.sql(),
      [](std::string& out, std::string_view name) {
        size_t dot = name.find('.');
        if (dot != std::string_view::npos && name.find('(') == std::string_view::npos) {
          out += fmt::format("`{}`.`{}`", name.substr(0, dot), name.substr(dot + 1));
        } else {
          out += fmt::format("`{}`", name);
        }
      },
      [&](std::string& out, std::string_view name) {
        if (auto* v = q.params().Find(name)) {
          out += v->DisplayLiteral();
        } else {
          out += fmt::format("{{:{}}}", name);
        }
      });
}

// ---------------------------------------------------------------- running

namespace {

// The parameter `name` (with its prefix character) stands for: the name
// itself, or for a numbered one (ResolveMarkersNumbered) the name it numbers.
std::string_view ParamKey(const char* name, const std::vector<std::string_view>& numbered) {
  // Skips the one prefix character that SQLite keeps in the parameter name.
  std::string_view key(name + 1);
  if (numbered.empty() || !key.starts_with("__tw")) return key;
  // Example: :__tw2 with numbered [a, b] gives b. No digits, a non-digit, 0, or a number past the
  // list all fall back to the name as written.
  size_t n = 0;
  for (char c : key.substr(4)) {
    if (c < '0' || c > '9') return key;
    n = n * 10 + size_t(c - '0');
  }
  return n >= 1 && n <= numbered.size() ? numbered[n - 1] : key;
}

Result<> BindAll(sqlite3_stmt* st, const Params& params, const std::vector<std::string_view>& numbered) {
  int n = sqlite3_bind_parameter_count(st);
  if (n == 0) return Ok();
  // Long parameter lists (large IN lists) are looked up through an index.
  std::unordered_map<std::string_view, const Value*> index;
  // Past 16 parameters a map replaces the linear Params::Find, the same threshold
  // ResolveMarkersNumbered uses.
  if (params.size() > 16) {
    index.reserve(params.size());
    for (const auto& [k, v] : params) index.emplace(k, &v);
  }
  for (int i = 1; i <= n; ++i) {
    const char* name = sqlite3_bind_parameter_name(st, i);
    // A null name is an anonymous ?, and ?NNN names start with '?'. Both are refused, because
    // values are only found by name.
    if (!name || name[0] == '?') {
      return Fail(fmt::format("sql: positional parameter {} is not supported; name it", name ? name : "?"));
    }
    std::string_view key = ParamKey(name, numbered);
    const Value* v = nullptr;
    if (index.empty()) {
      v = params.Find(key);
    } else if (auto it = index.find(key); it != index.end()) {
      v = it->second;
    }
    // The message shows the prefix and the name looked up, so a numbered parameter is reported
    // under its real name, e.g. :a rather than :__tw1.
    if (!v) return Fail(fmt::format("missing parameter {}{}", name[0], key));
    int rc = std::visit(
        [&](const auto& x) -> int {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Null>) {
            return sqlite3_bind_null(st, i);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return sqlite3_bind_int64(st, i, x);
          } else if constexpr (std::is_same_v<T, double>) {
            return sqlite3_bind_double(st, i, x);
          } else if constexpr (std::is_same_v<T, std::string>) {
            // The query's parameters outlive the statement's use of them.
            return sqlite3_bind_text64(st, i, x.data(), x.size(), SQLITE_STATIC, SQLITE_UTF8);
          } else {
            // An empty blob is bound as a zero-length blob through zeroblob rather than through a
            // data pointer.
            if (x.bytes.empty()) return sqlite3_bind_zeroblob(st, i, 0);
            return sqlite3_bind_blob64(st, i, x.bytes.data(), x.bytes.size(), SQLITE_STATIC);
          }
        },
        v->variant());
    if (rc != SQLITE_OK) {
      return Fail(fmt::format("binding {}{}: {}", name[0], key, sqlite3_errmsg(sqlite3_db_handle(st))));
    }
  }
  return Ok();
}

Value ReadValue(sqlite3_stmt* st, int i) {
  // Each column is read by the type stored in that row. SQLITE_NULL, like any other unlisted type,
  // gives a default-constructed Value.
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return Value((long long)sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(st, i));
    case SQLITE_TEXT: {
      auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // The length comes from sqlite3_column_bytes, called after sqlite3_column_text, so it counts
      // the bytes of the text just returned; embedded NUL bytes are kept.
      int n = sqlite3_column_bytes(st, i);
      return Value(std::string(t ? t : "", size_t(n)));
    }
    case SQLITE_BLOB: {
      auto* b = static_cast<const char*>(sqlite3_column_blob(st, i));
      int n = sqlite3_column_bytes(st, i);
      return Value(Blob{std::string(b ? b : "", size_t(n))});
    }
    default:
      return Value();
  }
}

}  // namespace

std::string Query::resolvedSql() const { return ResolveMarkers(sql_); }

Result<> Query::RunOn(Conn& c, const std::string& sql, bool wantRows, const RowFn& onRow, ExecResult* res) {
  // The context is optional. Without one there is no context check, no interrupt is set, and the
  // connection keeps whatever interrupt it already had.
  const Context* ctx = ctx_ ? &*ctx_ : nullptr;
  auto ctxError = [&]() -> std::optional<Error> {
    if (!ctx) return std::nullopt;
    auto e = ctx->Err();
    if (!e) return std::nullopt;
    return Error::Wrapped(e->message(), *e);
  };
  // A context that has already ended fails the call before any statement is prepared.
  if (auto e = ctxError()) return Fail(*e);

  // Nested queries (a row callback querying inside a transaction) put back
  // the outer query's interrupt when they finish.
  struct Interrupt {
    Conn& c;
    const Context* prev;
    ~Interrupt() { c.SetInterrupt(prev); }
  } interrupt{c, c.interrupt()};
  if (ctx) c.SetInterrupt(ctx);

  // text first points at the caller's SQL and later at tail, the unrun rest of a text holding
  // several statements.
  const std::string* text = &sql;
  std::string tail;
  for (;;) {
    auto prepared = c.Prepare(*text);
    if (!prepared) return Fail(prepared.error());
    Conn::Stmt* s = *prepared;
    // Hands the statement back to the connection on every exit from this iteration, including the
    // early returns below.
    struct Back {
      Conn& c;
      Conn::Stmt* s;
      ~Back() { c.Done(s); }
    } back{c, s};

    // A null stmt is neither bound nor stepped, but its tail is still followed.
    if (s->stmt) {
      // Every statement of the text is bound from the same parameters, so each may use any of
      // them.
      if (auto b = BindAll(s->stmt, params_, numbered_); !b) return b;
      bool first = true;
      for (;;) {
        int rc = sqlite3_step(s->stmt);
        if (rc == SQLITE_ROW) {
          // When no rows are wanted the statement is still stepped to completion; its rows are
          // just not read.
          if (!wantRows) continue;
          if (first) {
            // Column names are refreshed once per statement, at its first row, and every Row built
            // from that statement gets s->columns.
            c.RefreshColumns(*s);
            first = false;
          }
          int n = sqlite3_data_count(s->stmt);
          std::vector<Value> vals;
          vals.reserve(n);
          for (int i = 0; i < n; ++i) vals.push_back(ReadValue(s->stmt, i));
          Row row(s->columns, std::move(vals));
          auto more = onRow(row);
          if (!more) return Fail(more.error());
          // A callback returning false ends the whole run with success: the rest of this statement
          // and any later statements of the text are not run.
          if (!*more) return Ok();
          continue;
        }
        if (rc == SQLITE_DONE) break;
        // Extended result codes keep the primary code in the low byte. An interrupt caused by the
        // ended context reports the context's error, and any other failure reports the
        // connection's last error.
        if ((rc & 0xff) == SQLITE_INTERRUPT) {
          if (auto e = ctxError()) return Fail(*e);
        }
        return Fail(c.LastError(""));
      }
      // Written after each statement, so with several statements the counts are those of the last
      // one stepped.
      if (res) {
        res->rowsAffected = sqlite3_changes64(c.handle());
        res->lastInsertId = sqlite3_last_insert_rowid(c.handle());
      }
    }
    if (s->tail.empty()) return Ok();
    // The tail is copied before back returns the statement to the connection at the end of this
    // iteration, and it is prepared on the next pass.
    tail = s->tail;
    text = &tail;
  }
}

Result<> Query::Run(bool wantRows, const RowFn& onRow, const std::function<void()>& reset, ExecResult* res) {
  // A query built with Failed reports its error before any database work.
  if (err_) return Fail(*err_);
  if (!exec_) return Fail("sql: the query has no database");
  // The closures below capture one pointer, so std::function keeps them
  // inline instead of allocating.
  struct Call {
    Query* q;
    std::string sql;
    bool wantRows;
    const RowFn& onRow;
    const std::function<void()>& reset;
    ExecResult* res;
  } call{this, ResolveMarkersNumbered(sql_, numbered_), wantRows, onRow, reset, res};
  // The SQL was resolved once, when call was built, and that also set numbered_, so every attempt
  // of op reuses the same text and names.
  std::function<Result<>()> op = [c = &call]() -> Result<> {
    // reset clears what an earlier attempt collected, so a retried statement does not add its rows
    // twice.
    if (c->reset) c->reset();
    Query& q = *c->q;
    const Context* ctx = q.ctx_ ? &*q.ctx_ : nullptr;
    // Queries that want rows log through queryLog, others through execLog; the clock is read only
    // when that log is set.
    const LogFunc& log = c->wantRows ? q.exec_->queryLog() : q.exec_->execLog();
    auto start = log ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    auto r = q.exec_->WithConn(ctx, [c](Conn& conn) { return c->q->RunOn(conn, c->sql, c->wantRows, c->onRow, c->res); });
    // Logged after each attempt, whether it succeeded or failed, with its duration and the
    // parameters inlined.
    if (log) log(std::chrono::steady_clock::now() - start, DisplaySql(q));
    return r;
  };
  if (hook_) {
    auto hook = hook_;  // the hook may replace this query's hook
    return hook(*this, op);
  }
  return op();
}

Result<ExecResult> Query::Execute() {
  ExecResult res;
  // No rows are wanted: the statement is stepped through, and rowsAffected and lastInsertId are
  // taken at its end.
  auto r = Run(false, {}, {}, &res);
  if (!r) return Fail(r.error());
  return res;
}

Result<std::vector<Row>> Query::All() {
  std::vector<Row> rows;
  auto r = Run(
      true,
      [&](Row& row) -> Result<bool> {
        rows.push_back(std::move(row));
        return true;
      },
      [&] { rows.clear(); }, nullptr);
  if (!r) return Fail(r.error());
  return rows;
}

Result<Row> Query::One() {
  std::optional<Row> first;
  auto r = Run(
      true,
      [&](Row& row) -> Result<bool> {
        first = std::move(row);
        // Returning false stops at the first row, so later rows and any later statements of the
        // text never run.
        return false;
      },
      [&] { first.reset(); }, nullptr);
  if (!r) return Fail(r.error());
  if (!first) return Fail(ErrNoRows());
  return std::move(*first);
}

Result<std::vector<Value>> Query::Column() {
  std::vector<Value> out;
  auto r = Run(
      true,
      [&](Row& row) -> Result<bool> {
        // A row without columns adds a default Value, so out has one entry per row.
        out.push_back(row.size() ? row[0] : Value());
        return true;
      },
      [&] { out.clear(); }, nullptr);
  if (!r) return Fail(r.error());
  return out;
}

Result<Value> Query::Scalar() {
  // Goes through One, so an empty result fails with ErrNoRows and only the first row is read.
  auto row = One();
  if (!row) return Fail(row.error());
  if (row->size() == 0) return Value();
  return (*row)[0];
}

Result<> Query::Each(const std::function<Result<>(const Row&)>& fn) {
  return Run(
      true,
      [&](Row& row) -> Result<bool> {
        // An error from fn stops reading and becomes the result of Each.
        auto r = fn(row);
        if (!r) return Fail(r.error());
        return true;
      },
      {}, nullptr);
}

}  // namespace tw::db
