// The contract between the filter builder and whatever decides what an
// identifier in a filter means (fixed columns, record fields, request
// values). A resolver turns identifiers into SQL fragments with bound
// parameters and later adds the joins those fragments need to the query.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/db/builder.h"
#include "tw/tools/db/expression.h"
#include "tw/tools/db/value.h"
#include "tw/tools/errors/error.h"

namespace tw::search {

// How equality treats NULL and the empty text for an operand.
enum class NullFallback {
  Auto = 0,      // decided from the operands
  Disabled = 1,  // compare with IS / IS NOT, no empty-text fallback
  Enforced = 2,  // always apply the fallback
};

struct Join {
  std::string tableName;
  std::string tableAlias;
  db::Expr on;  // may be null (no ON condition)
};

// A sub-select over all the values an identifier can stand for (a multiple
// relation, a back-relation), used to require that every value matches.
struct MultiMatchSubquery {
  std::string targetTableAlias;
  std::string fromTableName;
  std::string fromTableAlias;
  std::string valueIdentifier;
  std::vector<Join> joins;
  std::vector<db::Expr> conditions;  // further limits on the selected rows
  db::Params params;

  // "SELECT <value> as [[multiMatchValue]] FROM ... WHERE from.id = target.id
  // [AND (condition)...]", merging its parameters into `params`; "0=1" when
  // incomplete.
  std::string Build(db::Params& params) const;
};

struct ResolverResult {
  std::string identifier;  // SQL fragment: quoted column, call, placeholder, NULL, 1, 0
  NullFallback nullFallback = NullFallback::Auto;
  db::Params params;  // values for placeholders in `identifier`
  std::shared_ptr<MultiMatchSubquery> multiMatchSubQuery;
  // Applied to the finished comparison (for example to wrap it in NOT).
  std::function<db::Expr(db::Expr)> afterBuild;
};

class FieldResolver {
 public:
  virtual ~FieldResolver() = default;
  virtual Result<ResolverResult> Resolve(std::string_view field) = 0;
  // Adds what the resolved identifiers need (joins, extra conditions), once,
  // after every expression was built.
  virtual Result<> UpdateQuery(db::SelectQuery& query) = 0;
};

}  // namespace tw::search
