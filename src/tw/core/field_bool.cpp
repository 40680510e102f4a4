/*
 * Implements the boolean field as a non-null column that defaults to FALSE. It adds the shared id,
 * name and help checks, and its JSON holds the common keys plus "required".
 */
#include "tw/core/field_bool.h"

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

std::string BoolField::ColumnType(App&) const { return "BOOLEAN DEFAULT FALSE NOT NULL"; }

Result<Value> BoolField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToBool()); }

Result<> BoolField::ValidateValue(const Context&, App&, Record& record) const {
  // When required is set, any value that ToBool turns into false fails, not only an absent one.
  if (required && !record.GetRaw(GetName()).ToBool()) return fieldutil::FailWith(validation::ErrRequired());
  return Ok();
}

Result<> BoolField::ValidateSettings(const Context&, App&, Collection&) const {
  return fieldutil::ErrorsResult(ValidateCommonSettings(*this));
}

boost::json::object BoolField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["required"] = required;
  return o;
}

Result<> BoolField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

}  // namespace tw::core
