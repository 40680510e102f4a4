/*
 * Parses filter text into a list of ExprGroup by pulling tokens from a Scanner through a
 * four-state machine: left operand, sign, right operand, join. Each finished comparison or
 * parenthesised group is stored with the join that preceded it, and the first keeps "&&". A group
 * token carries its inner text, which is parsed again recursively with the depth counted against
 * kMaxGroupDepth.
 */
#include "tw/tools/search/parser.h"

#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

bool IsOperand(TokenType t) {
  return t == TokenType::Identifier || t == TokenType::Text || t == TokenType::Number || t == TokenType::Function;
}

Result<std::vector<ExprGroup>> ParseAt(std::string_view text, int depth) {
  // The top level is depth 0, so "((a=1))" reaches depth 2, and 32 nested levels are the most
  // accepted.
  if (depth > kMaxGroupDepth) return Fail(fmt::format("max nested groups reached (max: {})", kMaxGroupDepth));

  enum class Step { Left, Sign, Right, Join };
  Step step = Step::Left;
  std::vector<ExprGroup> groups;
  std::string join = "&&";
  Expr expr;
  Scanner scanner(text);

  for (;;) {
    auto tok = scanner.Scan();
    if (!tok) return Fail(tok.error());
    Token& t = *tok;
    if (t.type == TokenType::Eof) break;
    if (t.type == TokenType::Whitespace || t.type == TokenType::Comment) continue;

    auto got = [&] { return fmt::format("{} ({})", types::Quote(t.literal), TokenTypeName(t.type)); };

    // Group tokens are taken before the state switch and leave the parser waiting for a join.
    if (t.type == TokenType::Group) {
      auto inner = ParseAt(t.literal, depth + 1);
      if (!inner) return Fail(inner.error());
      if (!inner->empty()) groups.push_back(ExprGroup{join, std::move(*inner)});
      step = Step::Join;
      continue;
    }

    switch (step) {
      case Step::Left:
        if (!IsOperand(t.type)) {
          return Fail(fmt::format("expected left operand (identifier, function, text or number), got {}", got()));
        }
        // The sign and right operand are filled in by the next two states.
        expr = Expr{std::move(t), "", Token{}};
        step = Step::Sign;
        break;
      case Step::Sign:
        if (t.type != TokenType::Sign) return Fail(fmt::format("expected a sign operator, got {}", got()));
        expr.op = std::move(t.literal);
        step = Step::Right;
        break;
      case Step::Right:
        if (!IsOperand(t.type)) {
          return Fail(fmt::format("expected right operand (identifier, function text or number), got {}", got()));
        }
        expr.right = std::move(t);
        groups.push_back(ExprGroup{join, std::move(expr)});
        expr = Expr{};
        step = Step::Join;
        break;
      case Step::Join:
        if (t.type != TokenType::Join) return Fail(fmt::format("expected && or ||, got {}", got()));
        // The Scanner emits only "&&" and "||" as Join tokens.
        join = t.literal == "||" ? "||" : "&&";
        step = Step::Left;
        break;
    }
  }

  // Only the Join state means the last token finished a comparison or a group. "a = 1 &&" ends in
  // Left with one group, so it is incomplete, while text holding only whitespace or comments ends
  // in Left with none.
  if (step == Step::Join) return groups;
  if (groups.empty() && step == Step::Left) return Fail("empty filter expression");
  return Fail("invalid or incomplete filter expression");
}

}  // namespace

Result<std::vector<ExprGroup>> Parse(std::string_view text) { return ParseAt(text, 0); }

}  // namespace tw::search
