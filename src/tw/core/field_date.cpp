/*
 * Implements the date-time field. Values are normalized to DateTime and checked against optional
 * min and max bounds, where a zero bound disables the check. The settings reject a max earlier
 * than min. ReadDateTimeSetting parses those bounds from JSON and is declared for use beyond this
 * field.
 */
#include "tw/core/field_date.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

// An absent or null key leaves `out` unchanged. A non-string or unparsable value fails with the
// key named in the message.
Result<> ReadDateTimeSetting(const boost::json::object& o, std::string_view key, types::DateTime& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_string()) return Fail(fmt::format("invalid field {} value", key));
  auto d = types::DateTime::Parse(it->value().get_string());
  if (!d) return Fail(fmt::format("invalid field {} value", key));
  out = *d;
  return Ok();
}

std::string DateField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Value> DateField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToDateTime()); }

Result<> DateField::ValidateValue(const Context&, App&, Record& record) const {
  const types::DateTime value = record.GetRaw(GetName()).ToDateTime();
  // A zero date counts as empty, so neither bound is checked for it.
  if (value.IsZero()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  if (!min.IsZero()) {
    if (auto c = validation::MinDate(value, min)) return fieldutil::FailWith(std::move(*c));
  }
  if (!max.IsZero()) {
    if (auto c = validation::MaxDate(value, max)) return fieldutil::FailWith(std::move(*c));
  }
  return Ok();
}

Result<> DateField::ValidateSettings(const Context&, App&, Collection&) const {
  validation::Errors errs = ValidateCommonSettings(*this);
  if (!min.IsZero() && !max.IsZero()) {
    // MinDate is called with max as the value, so this fails when max lies before min. The error
    // goes under "max".
    if (auto c = validation::MinDate(max, min)) errs.Set("max", std::move(*c));
  }
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object DateField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["min"] = min.String();
  o["max"] = max.String();
  o["required"] = required;
  return o;
}

Result<> DateField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // All three reads run before any result is checked; the first failure in order is returned.
  for (auto r : {ReadDateTimeSetting(o, "min", min), ReadDateTimeSetting(o, "max", max),
                 fieldutil::ReadBool(o, "required", required)}) {
    if (!r) return r;
  }
  return Ok();
}

}  // namespace tw::core
