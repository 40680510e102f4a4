// Turns filter text into a SQL condition: placeholders from parameter maps
// are filled in, the parsed form is cached process-wide, identifiers go
// through a FieldResolver and every literal becomes a bound parameter.
#pragma once

#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/tools/db/expression.h"
#include "tw/tools/search/field_resolver.h"
#include "tw/tools/search/parser.h"

namespace tw::search {

// Name -> value; "{:name}" in the filter text is replaced by the value
// written as filter syntax (texts quoted, null as the identifier null).
using FilterParams = boost::json::object;

inline constexpr int kDefaultMaxFilterExpressions = 200;

Result<db::Expr> BuildExpr(std::string_view filter, FieldResolver& resolver,
                           const std::vector<FilterParams>& params = {});
Result<db::Expr> BuildExprWithLimit(std::string_view filter, FieldResolver& resolver, int maxExpressions,
                                    const std::vector<FilterParams>& params = {});

// The filter text with every "{:name}" of the maps replaced, in one pass.
Result<std::string> ReplacePlaceholders(std::string_view filter, const std::vector<FilterParams>& params);

// Number of parsed expressions held by the process-wide cache.
size_t ParseCacheSize();

}  // namespace tw::search
