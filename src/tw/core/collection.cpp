#include "tw/core/collection.h"

#include <boost/json.hpp>

#include "tw/tools/json/json.h"

namespace tw::core {

std::vector<std::string> Collection::HookTags() const {
  std::vector<std::string> tags;
  if (!id.empty()) tags.push_back(id);
  if (!name.empty()) tags.push_back(name);
  return tags;
}

static db::Value RuleValue(const Rule& r) { return r ? db::Value(*r) : db::Value(); }

Result<db::ColumnMap> Collection::DBExport(App&) {
  boost::json::array idx;
  for (const auto& i : indexes) idx.emplace_back(i);
  db::ColumnMap m;
  m.Set("id", id);
  m.Set("type", type);
  m.Set("listRule", RuleValue(listRule));
  m.Set("viewRule", RuleValue(viewRule));
  m.Set("createRule", RuleValue(createRule));
  m.Set("updateRule", RuleValue(updateRule));
  m.Set("deleteRule", RuleValue(deleteRule));
  m.Set("name", name);
  m.Set("fields", fields.String());
  m.Set("indexes", json::Serialize(idx));
  m.Set("system", system);
  m.Set("created", created.String());
  m.Set("updated", updated.String());
  m.Set("options", OptionsJSON());
  return m;
}

std::string Collection::OptionsJSON() const { return "{}"; }

}  // namespace tw::core
