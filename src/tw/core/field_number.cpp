/*
 * Validates and stores number field values as doubles, and reads and writes the min, max, onlyInt
 * and required settings. Every input is reduced with Value::ToFloat. This happens both in
 * PrepareValue and in the setters that FindSetter returns for the plain name and the "name+" and
 * "name-" keys. ValidateValue treats 0 as the empty value, so the bounds and the integer rule
 * apply only to non-zero numbers.
 */
#include "tw/core/field_number.h"

#include <cmath>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

namespace {

using validation::FieldError;

FieldError OnlyIntError() { return FieldError{"validation_only_int_constraint", "Decimal numbers are not allowed", {}}; }

FieldError MinError(double min) {
  return FieldError{"validation_min_number_constraint", "Must be greater or equal than {{.min}}", {{"min", min}}};
}

// True when d has no fractional part: 3.0 is whole and 2.5 is not; NaN never compares equal, so it
// is not whole.
bool IsWhole(double d) { return std::trunc(d) == d; }

// A missing key keeps the current bound, an explicit null clears it, and any non-number value is
// an error.
Result<> ReadOptionalNumber(const boost::json::object& o, std::string_view key, std::optional<double>& out) {
  auto it = o.find(key);
  if (it == o.end()) return Ok();
  if (it->value().is_null()) {
    out.reset();
    return Ok();
  }
  if (!it->value().is_number()) return Fail(fmt::format("invalid field {} value", key));
  out = it->value().to_number<double>();
  return Ok();
}

boost::json::value OptionalNumberJSON(const std::optional<double>& v) {
  return v ? boost::json::value(*v) : boost::json::value(nullptr);
}

}  // namespace

std::string NumberField::ColumnType(App&) const { return "NUMERIC DEFAULT 0 NOT NULL"; }

Result<Value> NumberField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToFloat()); }

Result<> NumberField::ValidateValue(const Context&, App&, Record& record) const {
  const double v = record.GetRaw(GetName()).ToFloat();
  // Rejects NaN and infinities first, so the range checks below only see finite numbers.
  if (!std::isfinite(v)) {
    return fieldutil::FailWith(
        FieldError{"validation_not_a_number", "The submitted number is not properly formatted", {}});
  }
  // 0 is the empty value: a required field rejects it, and an optional one accepts it even when
  // min is above 0. For example, min 5 with value 0 passes.
  if (v == 0) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  if (onlyInt && !IsWhole(v)) return fieldutil::FailWith(OnlyIntError());
  if (min && v < *min) return fieldutil::FailWith(MinError(*min));
  if (max && v > *max) {
    return fieldutil::FailWith(
        FieldError{"validation_max_number_constraint", "Must be less or equal than {{.max}}", {{"max", *max}}});
  }
  return Ok();
}

Result<> NumberField::ValidateSettings(const Context&, App&, Collection&) const {
  validation::Errors errs = ValidateCommonSettings(*this);
  // A fractional bound conflicts with onlyInt. A max below min reports the min error under the
  // "max" key, and the onlyInt error on max takes priority over that comparison.
  if (min && onlyInt && !IsWhole(*min)) errs.Set("min", OnlyIntError());
  if (max) {
    if (onlyInt && !IsWhole(*max)) {
      errs.Set("max", OnlyIntError());
    } else if (min && *max < *min) {
      errs.Set("max", MinError(*min));
    }
  }
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object NumberField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["min"] = OptionalNumberJSON(min);
  o["max"] = OptionalNumberJSON(max);
  o["onlyInt"] = onlyInt;
  o["required"] = required;
  return o;
}

Result<> NumberField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // All four reads run before any result is checked, so keys after an invalid one are still
  // applied, and the first error in list order is returned.
  for (auto r : {ReadOptionalNumber(o, "min", min), ReadOptionalNumber(o, "max", max),
                 fieldutil::ReadBool(o, "onlyInt", onlyInt), fieldutil::ReadBool(o, "required", required)}) {
    if (!r) return r;
  }
  return Ok();
}

SetterFunc NumberField::FindSetter(std::string_view key) const {
  const std::string& name = GetName();
  if (key == name) {
    return [name](Record& record, const Value& raw) { record.SetRaw(name, Value(raw.ToFloat())); };
  }
  // A modifier key is the name plus exactly one trailing character. For "price", "price+" adds and
  // "price-" subtracts, while "price*" or "+price" yields no setter.
  if (key.size() != name.size() + 1 || !key.starts_with(name)) return {};
  const double sign = key.back() == '+' ? 1 : key.back() == '-' ? -1 : 0;
  if (sign == 0) return {};
  return [name, sign](Record& record, const Value& raw) {
    // Reads the current value at call time, so repeated calls accumulate. For example, 10 with
    // "price-" set to 3 becomes 7.
    record.SetRaw(name, Value(record.GetRaw(name).ToFloat() + sign * raw.ToFloat()));
  };
}

}  // namespace tw::core
