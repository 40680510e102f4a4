// EmailField: an e-mail address column whose domain can be limited to, or
// barred from, a list of domains.
#pragma once

#include <string>
#include <vector>

#include "tw/core/field.h"

namespace tw::core {

class EmailField : public Field {
 public:
  std::vector<std::string> exceptDomains;
  std::vector<std::string> onlyDomains;
  bool required = false;

  std::string Type() const override { return field_types::kEmail; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;
};

// The settings checks of exceptDomains and onlyDomains (also used by the
// url field): at most one list is set and every entry is a domain name.
void ValidateDomainLists(validation::Errors& errs, const std::vector<std::string>& exceptDomains,
                         const std::vector<std::string>& onlyDomains);

// Whether `domain` passes the lists (exact comparison).
bool IsDomainAllowed(std::string_view domain, const std::vector<std::string>& exceptDomains,
                     const std::vector<std::string>& onlyDomains);

}  // namespace tw::core
