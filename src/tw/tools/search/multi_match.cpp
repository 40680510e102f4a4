/*
 * Renders a MultiMatchSubquery as a sub-select listing every value an identifier takes for the
 * outer row. The sub-select is tied to the outer row by matching ids.
 */
#include <fmt/format.h>

#include "tw/tools/db/query.h"
#include "tw/tools/search/field_resolver.h"

namespace tw::search {

namespace {

// SQL fragments (calls, markers, placeholders) stay as written; plain and
// dotted names are quoted.
std::string QuoteFragment(const std::string& s) {
  // Text containing "{:" or a space is treated as a SQL fragment and left unquoted.
  if (s.find("{:") != std::string::npos || s.find(' ') != std::string::npos) return s;
  return db::QuoteName(s);
}

}  // namespace

std::string MultiMatchSubquery::Build(db::Params& out) const {
  // An incomplete sub-select gives "0=1" and adds no parameters.
  if (targetTableAlias.empty() || fromTableName.empty() || fromTableAlias.empty()) return "0=1";
  std::string joinSql;
  for (const auto& j : joins) {
    if (!joinSql.empty()) joinSql += ' ';
    joinSql += "LEFT JOIN " + db::QuoteName(j.tableName) + " " + db::QuoteSimpleName(j.tableAlias);
    if (j.on) {
      // ON and condition parameters go into `out` while building, before the sub-select's own
      // `params` are merged.
      std::string on = j.on->Build(out);
      if (!on.empty()) joinSql += " ON " + on;
    }
  }
  std::string where;
  for (const auto& c : conditions) {
    std::string sql = c ? c->Build(out) : std::string();
    if (!sql.empty()) where += " AND (" + sql + ")";
  }
  out.Merge(params);
  // The WHERE clause ties each value to the outer row through from.id = target.id; the conditions
  // follow as extra AND terms.
  return fmt::format("SELECT {} as [[multiMatchValue]] FROM {} {} {} WHERE {} = {}{}", QuoteFragment(valueIdentifier),
                     db::QuoteName(fromTableName), db::QuoteSimpleName(fromTableAlias), joinSql,
                     db::QuoteName(fromTableAlias + ".id"), db::QuoteName(targetTableAlias + ".id"), where);
}

}  // namespace tw::search
