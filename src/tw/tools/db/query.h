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

class Query {
 public:
  Query(std::shared_ptr<Executor> exec, std::string sql) : exec_(std::move(exec)), sql_(std::move(sql)) {}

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
  // Streams rows to `fn`; stops at its first error.
  Result<> Each(const std::function<Result<>(const Row&)>& fn);

  const std::string& sql() const { return sql_; }
  const Params& params() const { return params_; }
  const std::optional<Context>& context() const { return ctx_; }
  const std::shared_ptr<Executor>& executor() const { return exec_; }
  // The SQL as SQLite sees it (markers resolved).
  std::string resolvedSql() const;

 private:
  Result<> Run(bool wantRows, const std::function<Result<>(const Row&)>& onRow, ExecResult* res);
  std::shared_ptr<Executor> exec_;
  std::string sql_;
  Params params_;
  std::optional<Context> ctx_;
  ExecHook hook_;
};

// Rewrites the markers: `{{a.b}}` and `[[a.b]]` become quoted identifiers,
// `{:name}` becomes the SQLite parameter `:name`.
std::string ResolveMarkers(std::string_view sql);

// Quotes a table or column name; dotted names are quoted part by part, "*"
// and expressions (anything with a parenthesis) are left as they are.
std::string QuoteName(std::string_view name);
std::string QuoteSimpleName(std::string_view name);

// The statement with markers shown for people and parameters inlined, for
// the development SQL echo only.
std::string DisplaySql(const Query& q);

}  // namespace tw::db
