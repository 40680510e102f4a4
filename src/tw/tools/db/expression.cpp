/*
 * Builds SQL condition fragments whose Build adds bound values to a shared Params and returns text
 * with {:name} markers. Values are bound under fresh names, starting at "p" plus the current
 * count. Raw expressions bring their own named values and rename any that clash. Composite
 * expressions build their children in order into the same Params and drop empty parts. An empty
 * result therefore means no condition. The factory functions at the end wrap each kind in a
 * shared_ptr.
 */
#include "tw/tools/db/expression.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "tw/tools/db/query.h"

namespace tw::db {

// Counting starts at the current size. With p0 and x bound, the size is 2, so p2 is tried first.
// The 24-byte buffer holds 'p' plus any 64-bit number.
std::string NextParamName(const Params& params) {
  for (size_t i = params.size();; ++i) {
    char buf[24] = {'p'};
    const auto end = std::to_chars(buf + 1, buf + sizeof buf, i).ptr;
    const std::string_view name(buf, size_t(end - buf));
    if (!params.Find(name)) return std::string(name);
  }
}

namespace {

// Adds `v` under a fresh name and returns its marker.
std::string Bind(Params& params, Value v) {
  std::string name = NextParamName(params);
  std::string marker = "{:" + name + "}";
  params.Set(std::move(name), std::move(v));
  return marker;
}

class RawExp : public Expression {
 public:
  RawExp(std::string sql, Params params) : sql_(std::move(sql)), params_(std::move(params)) {}
  // A name that is absent, or bound to an equal value, is reused. The fresh name must be unused in
  // both sets, so a rename never takes a name this expression binds later.
  std::string Build(Params& params) const override {
    // A name taken by another value is bound under a fresh name instead,
    // and its markers are renamed in this expression's SQL.
    std::vector<std::pair<std::string, std::string>> renames;
    for (const auto& [name, v] : params_) {
      const Value* existing = params.Find(name);
      if (existing && !(*existing == v)) {
        std::string fresh;
        // For example, if the outer set holds p0=1 and this expression has p0=2, p1 is chosen and
        // "{:p0}" becomes "{:p1}".
        for (size_t i = params.size();; ++i) {
          fresh = fmt::format("p{}", i);
          if (!params.Find(fresh) && !params_.Find(fresh)) break;
        }
        params.Set(fresh, v);
        renames.emplace_back(name, std::move(fresh));
      } else {
        params.Set(name, v);
      }
    }
    if (renames.empty()) return sql_;
    std::string out;
    size_t i = 0;
    // Each marker is copied, renamed or as written. Text after a "{:" with no closing brace is
    // copied unchanged.
    while (i < sql_.size()) {
      size_t at = sql_.find("{:", i);
      if (at == std::string::npos) break;
      size_t end = sql_.find('}', at);
      if (end == std::string::npos) break;
      std::string_view name(sql_.data() + at + 2, end - at - 2);
      auto it = std::find_if(renames.begin(), renames.end(), [&](const auto& r) { return r.first == name; });
      out.append(sql_, i, at - i);
      if (it != renames.end()) {
        out += "{:" + it->second + "}";
      } else {
        out.append(sql_, at, end + 1 - at);
      }
      i = end + 1;
    }
    out.append(sql_, i);
    return out;
  }

 private:
  std::string sql_;
  Params params_;
};

std::string BuildIn(const std::string& col, const std::vector<Value>& values, bool negate, Params& params) {
  // An empty IN list never matches, so it becomes "0=1". An empty NOT IN list becomes no condition
  // at all.
  if (values.empty()) return negate ? "" : "0=1";
  std::string c = QuoteName(col);
  if (values.size() == 1) {
    // A single null uses IS NULL, because "= NULL" never matches. Nulls in longer lists are bound
    // as they are.
    if (values[0].IsNull()) return c + (negate ? " IS NOT NULL" : " IS NULL");
    return c + (negate ? "<>" : "=") + Bind(params, values[0]);
  }
  std::string out = c + (negate ? " NOT IN (" : " IN (");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += Bind(params, values[i]);
  }
  return out + ")";
}

class InExp : public Expression {
 public:
  InExp(std::string col, std::vector<Value> values, bool negate)
      : col_(std::move(col)), values_(std::move(values)), negate_(negate) {}
  std::string Build(Params& params) const override { return BuildIn(col_, values_, negate_, params); }

 private:
  std::string col_;
  std::vector<Value> values_;
  bool negate_;
};

class HashExpr : public Expression {
 public:
  explicit HashExpr(std::vector<std::pair<std::string, HashValue>> cols) : cols_(std::move(cols)) {
    // Sorted by column so that the same map always renders the same SQL
    // (and reuses the same cached statement).
    std::stable_sort(cols_.begin(), cols_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string Build(Params& params) const override {
    std::string out;
    for (const auto& [col, hv] : cols_) {
      std::string part;
      // Null Expr entries and sub-expressions that build to nothing are skipped. An empty map
      // yields an empty string.
      if (auto* v = std::get_if<Value>(&hv.v)) {
        part = v->IsNull() ? QuoteName(col) + " IS NULL" : QuoteName(col) + "=" + Bind(params, *v);
      } else if (auto* l = std::get_if<std::vector<Value>>(&hv.v)) {
        part = BuildIn(col, *l, false, params);
      } else if (auto* e = std::get_if<Expr>(&hv.v); e && *e) {
        std::string sub = (*e)->Build(params);
        if (!sub.empty()) part = QuoteName(col) + "=(" + sub + ")";
      }
      if (part.empty()) continue;
      if (!out.empty()) out += " AND ";
      out += part;
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, HashValue>> cols_;
};

class JoinExp : public Expression {
 public:
  JoinExp(std::vector<Expr> exprs, const char* op) : exprs_(std::move(exprs)), op_(op) {}
  // For example, "a=1", "b=2" and "c=3" joined with AND give "(a=1) AND (b=2) AND (c=3)".
  std::string Build(Params& params) const override {
    // A single part is returned as it is; the parentheses of the first
    // one are added when a second one follows.
    std::string out;
    size_t n = 0;
    for (const auto& e : exprs_) {
      if (!e) continue;
      std::string s = e->Build(params);
      if (s.empty()) continue;
      if (n++ == 0) {
        out = std::move(s);
        continue;
      }
      if (n == 2) {
        out.insert(out.begin(), '(');
        out += ')';
      }
      out += op_;
      out += '(';
      out += s;
      out += ')';
    }
    return out;
  }

 private:
  std::vector<Expr> exprs_;
  // op_ points to a string literal passed by And or Or.
  const char* op_;
};

class NotExp : public Expression {
 public:
  explicit NotExp(Expr e) : e_(std::move(e)) {}
  std::string Build(Params& params) const override {
    std::string s = e_ ? e_->Build(params) : "";
    return s.empty() ? "" : "NOT (" + s + ")";
  }

 private:
  Expr e_;
};

class ExistsExp : public Expression {
 public:
  ExistsExp(Expr sub, bool negate) : sub_(std::move(sub)), negate_(negate) {}
  // The sub-query typically comes from SelectQuery::AsExpr, whose parameters are merged here.
  std::string Build(Params& params) const override {
    std::string s = sub_ ? sub_->Build(params) : "";
    if (s.empty()) return "";
    return (negate_ ? "NOT EXISTS (" : "EXISTS (") + s + ")";
  }

 private:
  Expr sub_;
  bool negate_;
};

class BetweenExp : public Expression {
 public:
  BetweenExp(std::string col, Value from, Value to, bool negate)
      : col_(std::move(col)), from_(std::move(from)), to_(std::move(to)), negate_(negate) {}
  std::string Build(Params& params) const override {
    // Both values are always bound, nulls included, with from before to, so they take consecutive
    // names.
    std::string from = Bind(params, from_);
    std::string to = Bind(params, to_);
    return fmt::format("{} {}BETWEEN {} AND {}", QuoteName(col_), negate_ ? "NOT " : "", from, to);
  }

 private:
  std::string col_;
  Value from_, to_;
  bool negate_;
};

}  // namespace

Expr NewExp(std::string sql, Params params) { return std::make_shared<RawExp>(std::move(sql), std::move(params)); }

Expr HashExp(std::vector<std::pair<std::string, HashValue>> cols) {
  return std::make_shared<HashExpr>(std::move(cols));
}

Expr And(std::vector<Expr> exprs) { return std::make_shared<JoinExp>(std::move(exprs), " AND "); }
Expr Or(std::vector<Expr> exprs) { return std::make_shared<JoinExp>(std::move(exprs), " OR "); }
Expr Not(Expr e) { return std::make_shared<NotExp>(std::move(e)); }

Expr In(std::string col, std::vector<Value> values) {
  return std::make_shared<InExp>(std::move(col), std::move(values), false);
}
Expr NotIn(std::string col, std::vector<Value> values) {
  return std::make_shared<InExp>(std::move(col), std::move(values), true);
}

LikeExp::LikeExp(bool negate, std::string col, std::vector<std::string> values, bool orJoin)
    : negate_(negate), or_(orJoin), col_(std::move(col)), values_(std::move(values)) {}

std::shared_ptr<LikeExp> LikeExp::Match(bool left, bool right) const {
  // The match flags are set on a copy, so the original expression is unchanged.
  auto e = std::make_shared<LikeExp>(*this);
  e->left_ = left;
  e->right_ = right;
  return e;
}

std::string LikeExp::Build(Params& params) const {
  std::string out;
  std::string col = QuoteName(col_);
  for (const auto& v : values_) {
    std::string pattern;
    if (left_) pattern += '%';
    // Backslash, % and _ are escaped with a backslash, and ESCAPE '\' declares that escape, so the
    // values match literally. Like("name",{"50%"}).Match(true,true) gives "%50\%%".
    for (char c : v) {
      if (c == '\\' || c == '%' || c == '_') pattern += '\\';
      pattern += c;
    }
    if (right_) pattern += '%';
    // Each value adds one LIKE test, joined with OR for the Or forms and AND otherwise. An empty
    // list yields an empty string.
    if (!out.empty()) out += or_ ? " OR " : " AND ";
    out += col + (negate_ ? " NOT LIKE " : " LIKE ") + Bind(params, Value(std::move(pattern))) + " ESCAPE '\\'";
  }
  return out;
}

std::shared_ptr<LikeExp> Like(std::string col, std::vector<std::string> values) {
  return std::make_shared<LikeExp>(false, std::move(col), std::move(values), false);
}
std::shared_ptr<LikeExp> NotLike(std::string col, std::vector<std::string> values) {
  return std::make_shared<LikeExp>(true, std::move(col), std::move(values), false);
}
std::shared_ptr<LikeExp> OrLike(std::string col, std::vector<std::string> values) {
  return std::make_shared<LikeExp>(false, std::move(col), std::move(values), true);
}
std::shared_ptr<LikeExp> OrNotLike(std::string col, std::vector<std::string> values) {
  return std::make_shared<LikeExp>(true, std::move(col), std::move(values), true);
}

Expr Exists(Expr subquery) { return std::make_shared<ExistsExp>(std::move(subquery), false); }
Expr NotExists(Expr subquery) { return std::make_shared<ExistsExp>(std::move(subquery), true); }

Expr Between(std::string col, Value from, Value to) {
  return std::make_shared<BetweenExp>(std::move(col), std::move(from), std::move(to), false);
}
Expr NotBetween(std::string col, Value from, Value to) {
  return std::make_shared<BetweenExp>(std::move(col), std::move(from), std::move(to), true);
}

}  // namespace tw::db
