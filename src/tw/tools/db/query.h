// A SQL statement with named parameters, ready to run on an executor.
// SQL text may use `{{table}}` and `[[column]]` (quoted identifiers) and
// `{:name}` (a bound parameter).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tw/tools/context/context.h"
#include "tw/tools/db/conn.h"
#include "tw/tools/db/value.h"

namespace tw::db {

class Query;

// Wraps the execution of a query; `op` runs the statement once and may be
// called again (lock retries).
using ExecHook = std::function<Result<>(Query& q, const std::function<Result<>()>& op)>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// Running a query binds every parameter the SQL names; one missing from
// params() fails with "missing parameter :name" (extra parameters are
// ignored). A text holding several statements runs them in order. With a
// context, the statement is interrupted when the context ends and fails with
// its error. With a hook, the hook decides when (and how often) to run.
class Query {
 public:
  Query(std::shared_ptr<Executor> exec, std::string sql) : exec_(std::move(exec)), sql_(std::move(sql)) {}
  // A query whose every execution fails with `err` (statements the
  // database cannot express).
  static Query Failed(std::shared_ptr<Executor> exec, std::string sql, Error err) {
    Query q(std::move(exec), std::move(sql));
    q.err_ = std::move(err);
    return q;
  }

  Query& Bind(const Params& p) {
    params_.Merge(p);
    return *this;
  }
  Query& WithContext(Context ctx) {
    ctx_ = std::move(ctx);
    return *this;
  }
  Query& WithExecHook(ExecHook h) {
    hook_ = std::move(h);
    return *this;
  }

  Result<ExecResult> Execute();
  Result<std::vector<Row>> All();
  // The first row, or ErrNoRows().
  Result<Row> One();
  // The first column of every row.
  Result<std::vector<Value>> Column();
  // The first column of the first row, or ErrNoRows().
  Result<Value> Scalar();
  // Streams rows to `fn`; stops at its first error. A hook that runs the
  // statement again streams the rows again.
  Result<> Each(const std::function<Result<>(const Row&)>& fn);

  const std::string& sql() const { return sql_; }
  const Params& params() const { return params_; }
  const std::optional<Context>& context() const { return ctx_; }
  const std::shared_ptr<Executor>& executor() const { return exec_; }
  // The SQL as SQLite sees it (markers resolved).
  std::string resolvedSql() const;

 private:
  // `onRow` returns false to stop reading; `reset` runs before each attempt.
  using RowFn = std::function<Result<bool>(Row&)>;
  Result<> Run(bool wantRows, const RowFn& onRow, const std::function<void()>& reset, ExecResult* res);
  Result<> RunOn(Conn& c, const std::string& sql, bool wantRows, const RowFn& onRow, ExecResult* res);
  std::shared_ptr<Executor> exec_;
  std::string sql_;
  Params params_;
  // Set by Run: the parameter names behind the numbered parameters of the
  // SQL it runs (see ResolveMarkersNumbered), views into sql_.
  std::vector<std::string_view> numbered_;
  std::optional<Context> ctx_;
  ExecHook hook_;
  std::optional<Error> err_;
};

// Rewrites the markers: `{{a.b}}` and `[[a.b]]` become quoted identifiers,
// `{:name}` becomes the SQLite parameter `:name`. Text inside string
// literals, quoted identifiers and comments is left untouched, so a quoted
// name can never turn into a marker.
std::string ResolveMarkers(std::string_view sql);

// ResolveMarkers for running: `{:name}` becomes `:__twN` instead, N being the
// order in which the name first appears, and `names[N-1]` the name. One query
// shape then has one SQL text whatever its parameters are called (the
// filter resolver names its placeholders at random), so the connections'
// prepared statements are reused. SQL that already contains "__tw" keeps the
// names as written and leaves `names` empty.
std::string ResolveMarkersNumbered(std::string_view sql, std::vector<std::string_view>& names);

// Quotes a table or column name; dotted names are quoted part by part, "*"
// and expressions (anything with a parenthesis, or markers) are left as they
// are. Quoting uses double quotes with inner quotes doubled; a part that is
// already a complete quoted identifier is kept.
std::string QuoteName(std::string_view name);
// Quotes the whole name as one identifier (no dots, nothing left as is).
std::string QuoteSimpleName(std::string_view name);
// The same, appended to `out`.
void AppendQuotedName(std::string& out, std::string_view name);
void AppendQuotedSimpleName(std::string& out, std::string_view name);

// The statement with markers shown for people and parameters inlined, for
// the development SQL echo only.
std::string DisplaySql(const Query& q);

}  // namespace tw::db
