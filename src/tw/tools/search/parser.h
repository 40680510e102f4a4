// The filter grammar: comparisons ("left sign right") joined by && and ||,
// with parenthesised groups, parsed into a tree of groups.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tw/tools/search/scanner.h"

namespace tw::search {

// One comparison.
struct Expr {
  Token left;
  std::string op;
  Token right;
  bool IsZero() const { return op.empty() && left.literal.empty() && right.literal.empty(); }
};

struct ExprGroup {
  std::string join = "&&";  // joins the item to the previous group
  std::variant<Expr, std::vector<ExprGroup>> item;
};

// Parenthesised groups nest at most this deep, so that hostile input cannot
// exhaust a request's stack.
inline constexpr int kMaxGroupDepth = 32;

Result<std::vector<ExprGroup>> Parse(std::string_view text);

}  // namespace tw::search
