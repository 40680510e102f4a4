// A small resolver for the filter tests: a few fixed columns of a table
// aliased "t", one column that stands for many values, one that compares
// with IS, one that fails and one that resolves to nothing.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tw/tools/search/filter.h"

namespace tw::search::testing {

class FakeResolver : public FieldResolver {
 public:
  Result<ResolverResult> Resolve(std::string_view field) override {
    ResolverResult r;
    if (field == "title" || field == "name" || field == "n") {
      r.identifier = "[[t." + std::string(field) + "]]";
    } else if (field == "off") {
      r.identifier = "[[t.off]]";
      r.nullFallback = NullFallback::Disabled;
    } else if (field == "many" || field == "other") {
      std::string alias = "__mm_" + std::string(field);
      r.identifier = "[[" + std::string(field) + ".v]]";
      auto mm = std::make_shared<MultiMatchSubquery>();
      mm->targetTableAlias = "t";
      mm->fromTableName = "values_" + std::string(field);
      mm->fromTableAlias = alias;
      mm->valueIdentifier = "[[" + alias + ".v]]";
      r.multiMatchSubQuery = mm;
    } else if (field == "broken") {
      // a sub-query without its table: the all-values test cannot be built
      r.identifier = "[[b.v]]";
      auto mm = std::make_shared<MultiMatchSubquery>();
      mm->targetTableAlias = "t";
      mm->fromTableAlias = "__mm_b";
      r.multiMatchSubQuery = mm;
    } else if (field == "req.empty") {
      r.identifier = "{:reqEmpty}";
      r.params.Set("reqEmpty", "");
    } else if (field == "req.set") {
      r.identifier = "{:reqSet}";
      r.params.Set("reqSet", "x");
    } else if (field == "negated") {
      r.identifier = "[[t.title]]";
      r.afterBuild = [](db::Expr e) { return db::Not(e); };
    } else if (field == "blank") {
      // resolves to nothing
    } else {
      return Fail("no such field");
    }
    return r;
  }
  Result<> UpdateQuery(db::SelectQuery&) override { return Ok(); }
};

// Rendered SQL with the random placeholder and alias names replaced by
// stable ones in order of appearance ({:t1}, {:t2}, __sm1, ...), and the
// parameters under the same names as "name=value" texts.
struct Rendered {
  std::string sql;
  std::vector<std::string> params;
};

inline std::string ShowValue(const db::Value& v) {
  if (v.IsNull()) return "NULL";
  if (v.IsText()) return "'" + v.AsText() + "'";
  if (v.IsFloat()) return fmt::format("{}", v.AsFloat());
  return v.AsText();
}

inline Rendered Render(const db::Expr& e) {
  db::Params params;
  std::string sql = e->Build(params);
  static const std::regex kRandom(R"((\{:t|__sm|__ml|__mr)([A-Za-z0-9]{8})\b)");
  std::vector<std::pair<std::string, std::string>> seen;  // random -> stable
  std::string out;
  auto begin = std::sregex_iterator(sql.begin(), sql.end(), kRandom);
  size_t last = 0;
  for (auto it = begin; it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    std::string prefix = m[1].str(), full = m[0].str();
    std::string stable;
    for (const auto& [from, to] : seen) {
      if (from == full) stable = to;
    }
    if (stable.empty()) {
      int n = 1;
      for (const auto& [from, to] : seen) n += from.starts_with(prefix);
      stable = prefix + std::to_string(n);
      seen.emplace_back(full, stable);
    }
    out.append(sql, last, m.position() - last);
    out += stable;
    last = m.position() + m.length();
  }
  out.append(sql, last);

  Rendered r{out, {}};
  for (const auto& [from, to] : seen) {
    if (!from.starts_with("{:")) continue;
    const db::Value* v = params.Find(from.substr(2));
    r.params.push_back(to.substr(2) + "=" + (v ? ShowValue(*v) : "<missing>"));
  }
  return r;
}

}  // namespace tw::search::testing
