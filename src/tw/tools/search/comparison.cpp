/*
 * Builds the SQL condition for one filter comparison. BuildComparison calls Compare, which merges
 * both operands' parameters and dispatches on the operator with any leading "?" removed. Equality
 * applies the NULL and empty-text rules, Like escapes the right-hand value, and the ordering
 * operators are written as they are. If the operator lacks "?" and either operand has a
 * multi-match sub-select, AllValuesTest adds a NOT EXISTS clause requiring every value to match.
 * The "?" forms keep only the plain comparison. Each operand's afterBuild hook runs on the
 * finished expression, left first.
 */
#include "tw/tools/search/comparison.h"

#include <fmt/format.h>

#include "tw/tools/json/json.h"
#include "tw/tools/search/identifiers.h"
#include "tw/tools/types/quote.h"

namespace tw::search {

namespace {

bool IsEmptyIdentifier(std::string_view id) {
  // An identifier counts as empty when it is blank, null in any letter case, or a quoted empty
  // text.
  return id.empty() || EqualsFolded(id, "null") || id == "\"\"" || id == "''" || id == "``";
}

bool IsEmptyValue(const db::Value& v) { return v.IsNull() || (v.IsText() && std::get<std::string>(v.variant()).empty()); }

bool IsEmptyLike(const ResolverResult& r) {
  if (IsEmptyIdentifier(r.identifier)) return true;
  // Under Auto, a single bound parameter that is NULL or empty text also counts as empty.
  return r.nullFallback == NullFallback::Auto && r.params.size() == 1 && IsEmptyValue(r.params.begin()->second);
}

bool IsKnownNonEmpty(const ResolverResult& r) {
  // Enforced operands are never treated as known non-empty, so the fallback branches always apply
  // to them.
  if (r.nullFallback == NullFallback::Enforced) return false;
  const std::string& id = r.identifier;
  // The literal constants 0, 1, true and false cannot be NULL or empty.
  if (id == "0" || id == "1" || EqualsFolded(id, "true") || EqualsFolded(id, "false")) return true;
  // An operand with no parameters (a column, for example) might be NULL or empty. An operand is
  // non-empty only if every one of its parameters is non-empty.
  if (r.params.empty() || IsEmptyIdentifier(id)) return false;
  for (const auto& [name, v] : r.params) {
    if (IsEmptyValue(v)) return false;
  }
  return true;
}

// `op` is "=" or "IS NOT".
std::string Equality(const ResolverResult& l, std::string_view op, const ResolverResult& r) {
  bool eq = op == "=";
  std::string_view li = l.identifier, ri = r.identifier;
  // Disabled on either side skips the fallback and writes "l IS r" or "l IS NOT r".
  if (l.nullFallback == NullFallback::Disabled || r.nullFallback == NullFallback::Disabled) {
    return Cat({li, eq ? " IS " : " IS NOT ", ri});
  }
  bool lEmpty = IsEmptyLike(l), rEmpty = IsEmptyLike(r);
  // When both sides are empty-like, the result is a constant: '' = '' or '' IS NOT ''.
  if (lEmpty && rEmpty) return Cat({"'' ", op, " ''"});
  // When one side cannot be NULL or empty, no NULL handling is needed. Any empty-like side is
  // written as ''.
  if (IsKnownNonEmpty(l) || IsKnownNonEmpty(r)) {
    return Cat({lEmpty ? "''" : li, " ", op, " ", rEmpty ? "''" : ri});
  }
  std::string_view joiner = eq ? " OR " : " AND ";
  std::string_view nullTest = eq ? " IS NULL)" : " IS NOT NULL)";
  // For op "=" this gives "('' = c OR c IS NULL)", so a NULL column matches the empty value. For
  // IS NOT it gives "('' IS NOT c AND c IS NOT NULL)".
  if (lEmpty) return Cat({"('' ", op, " ", ri, joiner, ri, nullTest});
  if (rEmpty) return Cat({"(", li, " ", op, " ''", joiner, li, nullTest});
  // When neither side is known, both are coalesced, so NULL and '' compare equal.
  return Cat({"COALESCE(", li, ", '') ", op, " COALESCE(", ri, ", '')"});
}

std::string Like(const ResolverResult& l, bool negate, const ResolverResult& r, db::Params& params) {
  const char* like = negate ? "NOT LIKE" : "LIKE";
  // A right side without parameters is an expression, so the contains-match is built in SQL by
  // concatenating '%' around it.
  if (r.params.empty()) {
    return fmt::format("{} {} ('%' || {} || '%') ESCAPE '\\'", l.identifier, like, r.identifier);
  }
  for (const auto& [name, v] : r.params) {
    // NULL parameters keep their merged value unchanged.
    if (v.IsNull()) continue;
    std::string text;
    if (v.IsFloat()) {
      // Floats are written in their JSON form, so a pattern searches for "5", not "5.0".
      json::AppendNumber(text, v.AsFloat());  // 5, not 5.0
    } else {
      text = v.AsText();
    }
    // This replaces the raw value merged by Compare with its LIKE form. Only the right side's
    // parameters are rewritten.
    params.Set(name, db::Value(LikeArgument(text)));
  }
  return fmt::format("{} {} {} ESCAPE '\\'", l.identifier, like, r.identifier);
}

// The comparison of steps without the all-values test; adds the operands'
// parameters to `params`.
Result<std::string> Compare(const ResolverResult& l, std::string_view op, const ResolverResult& r, db::Params& params) {
  params.Merge(l.params);
  params.Merge(r.params);
  std::string_view base = op;
  // The "?" prefix marks the any-value form. It is stripped for dispatch, but the error message
  // quotes the operator as given.
  if (!base.empty() && base[0] == '?') base.remove_prefix(1);
  if (base == "=") return Equality(l, "=", r);
  if (base == "!=") return Equality(l, "IS NOT", r);
  // Ordering operators get no NULL or empty-text handling.
  if (base == ">" || base == ">=" || base == "<" || base == "<=") return Cat({l.identifier, " ", base, " ", r.identifier});
  if (base == "~") return Like(l, false, r, params);
  if (base == "!~") return Like(l, true, r, params);
  return Fail(fmt::format("unknown expression operator {}", types::Quote(op)));
}

bool IsComplete(const MultiMatchSubquery& m) {
  return !m.targetTableAlias.empty() && !m.fromTableName.empty() && !m.fromTableAlias.empty();
}

ResolverResult MultiMatchValue(const std::string& alias, NullFallback nf) {
  ResolverResult r;
  r.identifier = "[[" + alias + ".multiMatchValue]]";
  r.nullFallback = nf;
  return r;
}

// "No value fails the comparison", or "0=1" when it cannot be built.
std::string AllValuesTest(const ResolverResult& l, std::string_view op, const ResolverResult& r, db::Params& params) {
  const auto& lm = l.multiMatchSubQuery;
  const auto& rm = r.multiMatchSubQuery;
  // An incomplete sub-select makes the test "0=1", which turns the surrounding AND false.
  if ((lm && !IsComplete(*lm)) || (rm && !IsComplete(*rm))) return "0=1";
  // The work is done on a copy, so `params` changes only when the test is built. On failure the
  // result is "0=1" and `params` is left untouched.
  db::Params local = params;
  std::string out;
  if (lm && rm) {
    // Fresh random aliases keep nested tests apart. In fmt, "{{{{{}}}}}" writes "{{alias}}", and
    // the LEFT JOIN has no ON clause, so it pairs every left value with every right value.
    std::string la = "__ml" + RandomSuffix(8), ra = "__mr" + RandomSuffix(8);
    std::string lsub = lm->Build(local), rsub = rm->Build(local);
    auto cmp = Compare(MultiMatchValue(la, l.nullFallback), op, MultiMatchValue(ra, r.nullFallback), local);
    if (!cmp) return "0=1";
    // The query looks for a value pair where the comparison does not hold, and the test passes
    // when none exists.
    out = fmt::format("NOT EXISTS (SELECT 1 FROM ({}) {{{{{}}}}} LEFT JOIN ({}) {{{{{}}}}} WHERE NOT ({}))", lsub, la,
                      rsub, ra, *cmp);
  } else {
    std::string alias = "__sm" + RandomSuffix(8);
    // Exactly one side has a sub-select here; the other operand is compared as it is.
    std::string sub = (lm ? *lm : *rm).Build(local);
    auto cmp = lm ? Compare(MultiMatchValue(alias, l.nullFallback), op, r, local)
                  : Compare(l, op, MultiMatchValue(alias, r.nullFallback), local);
    if (!cmp) return "0=1";
    out = fmt::format("NOT EXISTS (SELECT 1 FROM ({}) {{{{{}}}}} WHERE NOT ({}))", sub, alias, *cmp);
  }
  params = std::move(local);
  return out;
}

}  // namespace

std::string LikeArgument(std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    // A "%" not preceded by "\" means the caller wrote a pattern, so "a%b" is returned unchanged.
    if (v[i] == '%' && (i == 0 || v[i - 1] != '\\')) return std::string(v);
  }
  std::string out = "%";
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    // Backslashes, "%" and "_" are escaped unless already escaped, so "50_off" becomes
    // "%50\_off%".
    if ((c == '\\' || c == '%' || c == '_') && (i == 0 || v[i - 1] != '\\')) out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

Result<db::Expr> BuildComparison(const ResolverResult& left, std::string_view op, const ResolverResult& right) {
  db::Params params;
  auto sql = Compare(left, op, right, params);
  if (!sql) return Fail(sql.error());
  std::string out = std::move(*sql);
  // A leading "?" on the original operator requires only one matching value.
  bool anyOf = !op.empty() && op[0] == '?';
  if (!anyOf && (left.multiMatchSubQuery || right.multiMatchSubQuery)) {
    out = Cat({"(", out, " AND ", AllValuesTest(left, op, right, params), ")"});
  }
  db::Expr e = db::NewExp(std::move(out), std::move(params));
  // The left operand's hook runs first and the right operand's hook wraps its result.
  if (left.afterBuild) e = left.afterBuild(e);
  if (right.afterBuild) e = right.afterBuild(e);
  return e;
}

}  // namespace tw::search
