// Composable WHERE conditions. Each expression renders SQL text and adds its
// values to the query's parameters under generated names, so values are
// never part of the SQL text.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tw/tools/db/value.h"

namespace tw::db {

class Expression {
 public:
  virtual ~Expression() = default;
  // Renders the condition, adding bound values to `params`. An empty
  // result means "no condition".
  virtual std::string Build(Params& params) const = 0;
};
using Expr = std::shared_ptr<const Expression>;

// Raw SQL with its own named parameters. A parameter whose name is already
// used for another value in the query is renamed (in the SQL too).
Expr NewExp(std::string sql, Params params = {});

// Equality of columns: a null value renders "IS NULL", a list renders IN
// (an empty list matches nothing), an expression renders "col=(expr)".
// Columns are rendered in name order, joined with AND.
struct HashValue {
  std::variant<Value, std::vector<Value>, Expr> v;
  HashValue(Value x) : v(std::move(x)) {}
  HashValue(const char* s) : v(Value(s)) {}
  HashValue(std::string s) : v(Value(std::move(s))) {}
  HashValue(int64_t i) : v(Value(i)) {}
  HashValue(int i) : v(Value(i)) {}
  HashValue(std::vector<Value> l) : v(std::move(l)) {}
  HashValue(Expr e) : v(std::move(e)) {}
};
Expr HashExp(std::vector<std::pair<std::string, HashValue>> cols);

// Empty parts are skipped; with several parts each is parenthesised.
Expr And(std::vector<Expr> exprs);
Expr Or(std::vector<Expr> exprs);
Expr Not(Expr e);

// One value renders "=" (or IS NULL), several IN (...). An empty In
// matches nothing ("0=1"); an empty NotIn is no condition.
Expr In(std::string col, std::vector<Value> values);
Expr NotIn(std::string col, std::vector<Value> values);

// LIKE with every value wrapped in % and the wildcards escaped; several
// values combine with AND (Like, NotLike) or OR (OrLike, OrNotLike).
class LikeExp;
std::shared_ptr<LikeExp> Like(std::string col, std::vector<std::string> values);
std::shared_ptr<LikeExp> NotLike(std::string col, std::vector<std::string> values);
std::shared_ptr<LikeExp> OrLike(std::string col, std::vector<std::string> values);
std::shared_ptr<LikeExp> OrNotLike(std::string col, std::vector<std::string> values);

class LikeExp : public Expression {
 public:
  LikeExp(bool negate, std::string col, std::vector<std::string> values, bool orJoin);
  // Whether the values get % on the left and right (both by default).
  std::shared_ptr<LikeExp> Match(bool left, bool right) const;
  std::string Build(Params& params) const override;

 private:
  bool negate_, or_;
  std::string col_;
  std::vector<std::string> values_;
  bool left_ = true, right_ = true;
};

Expr Exists(Expr subquery);
Expr NotExists(Expr subquery);
Expr Between(std::string col, Value from, Value to);
Expr NotBetween(std::string col, Value from, Value to);

// Generates a parameter name not yet used in `params` ("p0", "p1", ...).
std::string NextParamName(const Params& params);

}  // namespace tw::db
