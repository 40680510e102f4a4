// DateField: a date-time column (UTC, stored in its text form) with
// optional earliest and latest values.
#pragma once

#include <string>

#include "tw/core/field.h"
#include "tw/tools/types/datetime.h"

namespace tw::core {

class DateField : public Field {
 public:
  types::DateTime min;  // zero: no bound
  types::DateTime max;  // zero: no bound
  bool required = false;

  std::string Type() const override { return field_types::kDate; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;
};

// Reads a date-time setting written in any form DateTime::Parse accepts
// (absent, null and "" leave the zero value).
Result<> ReadDateTimeSetting(const boost::json::object& o, std::string_view key, types::DateTime& out);

}  // namespace tw::core
