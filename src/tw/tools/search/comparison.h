// One comparison between two resolved operands as a SQL condition: the
// operator table, the NULL/empty-text equality rules, LIKE with escaped
// literals and the all-values test for operands standing for many values.
#pragma once

#include <string_view>

#include "tw/tools/db/expression.h"
#include "tw/tools/search/field_resolver.h"

namespace tw::search {

Result<db::Expr> BuildComparison(const ResolverResult& left, std::string_view op, const ResolverResult& right);

// A LIKE argument: a value holding an unescaped "%" is the caller's own
// pattern; any other value is escaped and wrapped in "%" (contains-match).
std::string LikeArgument(std::string_view value);

}  // namespace tw::search
