// Operands of a comparison: literals become bound placeholders, date
// macros their current values, identifiers what the resolver says, and
// function tokens the SQL of the named function.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "tw/tools/db/value.h"
#include "tw/tools/search/field_resolver.h"
#include "tw/tools/search/scanner.h"

namespace tw::search {

Result<ResolverResult> ResolveToken(const Token& token, FieldResolver& resolver);

// A fresh placeholder "t" + 8 random characters bound to `v`.
ResolverResult Placeholder(db::Value v);

// The value of a date macro ("@now", "@yesterday", ...) at this moment;
// nothing for other names.
std::optional<db::Value> DateMacro(std::string_view name);

using FilterFunction = std::function<Result<ResolverResult>(const std::vector<Token>& args, FieldResolver& resolver)>;
// The function of that name ("geoDistance", "strftime"), or nullptr.
const FilterFunction* FindFunction(std::string_view name);

}  // namespace tw::search
