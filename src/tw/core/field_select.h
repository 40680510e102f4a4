// SelectField: one or several texts out of a fixed list of allowed values.
// Single (maxSelect 0 or 1) keeps a text, multiple a list stored as a JSON
// array; the modifier keys "+name", "name+" and "name-" prepend, append and
// remove items.
#pragma once

#include <string>
#include <vector>

#include "tw/core/field.h"

namespace tw::core {

class SelectField : public Field, public SetterFinder, public DriverValuer, public MultiValuer {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  const DriverValuer* AsDriverValuer() const override { return this; }
  std::vector<std::string> values;
  int64_t maxSelect = 0;
  bool required = false;

  std::string Type() const override { return field_types::kSelect; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  SetterFunc FindSetter(std::string_view key) const override;
  Result<db::Value> DriverValue(const Record& record) const override;
  bool IsMultiple() const override { return maxSelect > 1; }
};

}  // namespace tw::core
