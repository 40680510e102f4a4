// BoolField: a true/false column; required means the value must be true.
#pragma once

#include <string>

#include "tw/core/field.h"

namespace tw::core {

// Carries a single setting on top of the Field base, and implements each override in
// field_bool.cpp.
class BoolField : public Field {
 public:
  // Enforced by ValidateValue and written under the "required" JSON key.
  bool required = false;

  std::string Type() const override { return field_types::kBool; }
  std::string ColumnType(App& app) const override;
  // Turns any raw input into a bool through Value::ToBool.
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;
};

}  // namespace tw::core
