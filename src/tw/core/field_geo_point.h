// GeoPointField: a point with `lon` and `lat`, stored as the JSON object
// {"lon":x,"lat":y}. The zero point (0, 0) counts as empty.
#pragma once

#include <string>

#include "tw/core/field.h"

namespace tw::core {

class GeoPointField : public Field, public DriverValuer {
 public:
  const DriverValuer* AsDriverValuer() const override { return this; }
  bool required = false;

  std::string Type() const override { return field_types::kGeoPoint; }
  std::string ColumnType(App& app) const override;
  // Takes a GeoPoint, JSON text with "lon" and "lat", a JSON object, or
  // any value whose JSON form is such an object; an absent value is (0, 0).
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  Result<db::Value> DriverValue(const Record& record) const override;
};

}  // namespace tw::core
