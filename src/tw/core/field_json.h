// JSONField: any JSON value, kept as its text (JSONRaw). Text input that
// already is JSON (an array, object, number, string, true, false or null)
// is kept as written; other text becomes a JSON string.
#pragma once

#include <string>

#include "tw/core/field.h"

namespace tw::core {

class JSONField : public Field, public DriverValuer, public MaxBodySizeCalculator {
 public:
  const DriverValuer* AsDriverValuer() const override { return this; }
  static constexpr int64_t kDefaultMaxSize = 1048576;

  int64_t maxSize = 0;  // bytes; not positive: kDefaultMaxSize
  bool required = false;

  std::string Type() const override { return field_types::kJSON; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  // The JSON text, or NULL for an empty value.
  Result<db::Value> DriverValue(const Record& record) const override;
  int64_t CalculateMaxBodySize() const override { return maxSize > 0 ? maxSize : kDefaultMaxSize; }
};

// The JSONRaw a json field keeps for `raw` (see JSONField).
JSONRaw ToJSONRaw(const Value& raw);

}  // namespace tw::core
