// Filters over records built with the filter language.
#include "tw/core/record_field_resolver_runner.h"
#include "tw/tools/search/filter.h"

namespace tw::core {

Result<db::Expr> BuildResolverFilter(std::string_view filter, search::FieldResolver& resolver,
                                     const std::vector<boost::json::object>& params) {
  return search::BuildExprWithLimit(filter, resolver, search::kDefaultMaxFilterExpressions, params);
}

}  // namespace tw::core
