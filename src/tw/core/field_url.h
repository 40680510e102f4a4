// URLField: an absolute URL column whose host can be limited to, or barred
// from, a list of domains.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tw/core/field.h"

namespace tw::core {

class URLField : public Field {
 public:
  std::vector<std::string> exceptDomains;
  std::vector<std::string> onlyDomains;
  bool required = false;

  std::string Type() const override { return field_types::kURL; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  // The host of an absolute URL, without user info, port or IPv6 brackets
  // ("" when there is no "scheme://" authority).
  static std::string_view Host(std::string_view url);
};

}  // namespace tw::core
