// NumberField: a 64-bit float column with optional bounds and an
// integers-only switch; "name+" and "name-" add to and subtract from the
// current value.
#pragma once

#include <optional>
#include <string>

#include "tw/core/field.h"

namespace tw::core {

class NumberField : public Field, public SetterFinder {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  std::optional<double> min;
  std::optional<double> max;
  bool onlyInt = false;
  bool required = false;

  std::string Type() const override { return field_types::kNumber; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  SetterFunc FindSetter(std::string_view key) const override;
};

}  // namespace tw::core
