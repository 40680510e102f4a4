// Splitting a comma-separated list whose items may hold commas inside
// quotes or parentheses ("id,title:excerpt(5,true)").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::picker {

// The trimmed, non-empty items of `text` split on `separator` outside
// single or double quotes and parentheses. Unbalanced input fails with
// "unbalanced parenthesis or quoted expression: %q".
Result<std::vector<std::string>> Tokenize(std::string_view text, char separator = ',');

}  // namespace tw::picker
