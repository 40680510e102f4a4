// The query builder over a database handle. A Builder holds a read executor
// and a write executor: for a pool or a transaction they are the same; the
// application's dual builder routes reads (SELECT, WITH) to the concurrent
// pool and everything else to the single write connection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tw/tools/db/expression.h"
#include "tw/tools/db/query.h"

namespace tw::db {

class Builder;

// Table, column and ORDER BY entries are quoted with QuoteName: "users u"
// and "users AS u" give an aliased table, "COUNT(*) AS n" an aliased
// expression, "created DESC" a quoted column with its direction; entries with
// parentheses or markers, or with more words than that, are used as written.
class SelectQuery {
 public:
  SelectQuery(std::shared_ptr<Executor> exec, std::vector<std::string> cols);

  SelectQuery& Distinct(bool d = true);
  SelectQuery& Select(std::vector<std::string> cols);
  SelectQuery& AndSelect(std::vector<std::string> cols);
  SelectQuery& From(std::vector<std::string> tables);
  SelectQuery& From(std::string table) { return From(std::vector<std::string>{std::move(table)}); }
  SelectQuery& From(std::initializer_list<std::string> tables) { return From(std::vector<std::string>(tables)); }
  SelectQuery& Where(Expr e);
  SelectQuery& AndWhere(Expr e);
  SelectQuery& OrWhere(Expr e);
  SelectQuery& InnerJoin(std::string table, Expr on);
  SelectQuery& LeftJoin(std::string table, Expr on);
  SelectQuery& OrderBy(std::vector<std::string> cols);
  SelectQuery& AndOrderBy(std::vector<std::string> cols);
  SelectQuery& GroupBy(std::vector<std::string> cols);
  SelectQuery& AndGroupBy(std::vector<std::string> cols);
  SelectQuery& Having(Expr e);
  SelectQuery& Limit(int64_t n);
  SelectQuery& Offset(int64_t n);
  SelectQuery& Bind(const Params& p);
  SelectQuery& WithContext(Context ctx);
  SelectQuery& WithExecHook(ExecHook h);

  // The SQL text (with markers) and its parameters.
  Query Build() const;
  // The statement as a sub-query condition (for Exists, In, NewExp-style
  // composition); its parameters are named when the outer query is built.
  Expr AsExpr() const;
  Result<std::vector<Row>> All() const { return Build().All(); }
  Result<Row> One() const { return Build().One(); }
  Result<std::vector<Value>> Column() const { return Build().Column(); }
  Result<Value> Scalar() const { return Build().Scalar(); }

  const std::vector<std::string>& from() const { return from_; }
  bool HasJoins() const { return !joins_.empty(); }
  bool HasGrouping() const { return !groupBy_.empty() || having_ != nullptr; }
  int64_t limit() const { return limit_; }
  int64_t offset() const { return offset_; }

 private:
  struct Join {
    std::string kind, table;
    Expr on;
  };
  std::string BuildSql(Params& params) const;
  std::shared_ptr<Executor> exec_;
  bool distinct_ = false;
  std::vector<std::string> select_, from_, orderBy_, groupBy_;
  std::vector<Join> joins_;
  Expr where_, having_;
  int64_t limit_ = -1, offset_ = -1;
  Params params_;
  std::optional<Context> ctx_;
  ExecHook hook_;
};

// Table and column names given to the statements below are always quoted as
// plain names (dotted table names part by part), so no name can change the
// statement. Column definitions and CREATE TABLE options are SQL text.

// A column of CREATE TABLE: name and its full definition ("TEXT NOT NULL").
using ColumnDefs = std::vector<std::pair<std::string, std::string>>;

class Builder {
 public:
  Builder() = default;
  explicit Builder(std::shared_ptr<Executor> both) : read_(both), write_(std::move(both)) {}
  // Reads on `concurrent`, writes on `nonconcurrent`.
  Builder(std::shared_ptr<Executor> concurrent, std::shared_ptr<Executor> nonconcurrent)
      : read_(std::move(concurrent)), write_(std::move(nonconcurrent)) {}

  // Statements beginning with SELECT or WITH (after leading white space,
  // any letter case) go to the read executor, the rest to the write one.
  Query NewQuery(std::string sql) const;
  SelectQuery Select(std::vector<std::string> cols = {}) const;

  Query Insert(std::string_view table, const ColumnMap& cols) const;
  // INSERT ... ON CONFLICT (constraints) DO UPDATE SET the same columns.
  Query Upsert(std::string_view table, const ColumnMap& cols, std::vector<std::string> constraints) const;
  Query Update(std::string_view table, const ColumnMap& cols, Expr where) const;
  Query Delete(std::string_view table, Expr where) const;

  Query CreateTable(std::string_view table, const ColumnDefs& cols, std::string_view options = {}) const;
  Query RenameTable(std::string_view oldName, std::string_view newName) const;
  Query DropTable(std::string_view table) const;
  Query TruncateTable(std::string_view table) const;
  Query AddColumn(std::string_view table, std::string_view col, std::string_view type) const;
  Query DropColumn(std::string_view table, std::string_view col) const;
  Query RenameColumn(std::string_view table, std::string_view oldName, std::string_view newName) const;
  Query CreateIndex(std::string_view table, std::string_view name, const std::vector<std::string>& cols) const;
  Query CreateUniqueIndex(std::string_view table, std::string_view name, const std::vector<std::string>& cols) const;
  Query DropIndex(std::string_view table, std::string_view name) const;

  // SQLite cannot alter columns or primary and foreign keys in place; these
  // fail with a clear error, as they would in the database itself.
  Query AlterColumn(std::string_view table, std::string_view col, std::string_view type) const;

  std::string QuoteTableName(std::string_view s) const { return QuoteName(s); }
  std::string QuoteColumnName(std::string_view s) const { return QuoteName(s); }
  std::string QuoteSimpleTableName(std::string_view s) const { return QuoteSimpleName(s); }
  std::string QuoteSimpleColumnName(std::string_view s) const { return QuoteSimpleName(s); }

  const std::shared_ptr<Executor>& readExecutor() const { return read_; }
  const std::shared_ptr<Executor>& writeExecutor() const { return write_; }
  bool IsDual() const { return read_ != write_; }
  explicit operator bool() const { return read_ && write_; }

 private:
  std::shared_ptr<Executor> read_, write_;
};

// True when the statement goes to the concurrent (read) pool.
bool IsReadStatement(std::string_view sql);

}  // namespace tw::db
