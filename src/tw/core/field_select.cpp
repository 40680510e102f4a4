/*
 * Holds one or more texts chosen from the fixed values list. PrepareValue and the setters shape
 * raw input by IsMultiple, ValidateValue checks the count and that every item is one of values,
 * and DriverValue writes a text cell or JSON array text.
 */
#include "tw/core/field_select.h"

#include <algorithm>

#include <boost/json.hpp>

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

std::string SelectField::ColumnType(App&) const {
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

Result<Value> SelectField::PrepareValue(Record&, const Value& raw) const {
  return fieldutil::StringListValue(raw.ToStringList(), IsMultiple());
}

Result<> SelectField::ValidateValue(const Context&, App&, Record& record) const {
  auto items = record.GetRaw(GetName()).ToStringList();
  if (items.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  // A maxSelect of 0 allows one item, just as in RelationField.
  int64_t max = maxSelect > 0 ? maxSelect : 1;
  if (static_cast<int64_t>(items.size()) > max) {
    return Fail(ValueError("validation_too_many_values", "Select no more than {{.maxSelect}}", {{"maxSelect", max}}));
  }
  // Each item is looked up linearly in values; the first unknown item is the one reported.
  for (const auto& item : items) {
    if (std::find(values.begin(), values.end(), item) == values.end()) {
      return Fail(ValueError("validation_invalid_value", "Invalid value {{.value}}", {{"value", item}}));
    }
  }
  return Ok();
}

Result<> SelectField::ValidateSettings(const Context&, App&, Collection&) const {
  using namespace validation;
  Errors errs = ValidateCommonSettings(*this);
  fieldutil::SetFirst(errs, "values", {Required(values.empty())});
  // maxSelect may not exceed the number of allowed values, with a floor of 1: values ["a","b","c"]
  // allow maxSelect up to 3, and an empty values list still allows 1 (values itself is then
  // flagged as required).
  int64_t max = std::max<int64_t>(static_cast<int64_t>(values.size()), 1);
  fieldutil::SetFirst(errs, "maxSelect", {MinNumber(static_cast<double>(maxSelect), 0),
                                          MaxNumber(static_cast<double>(maxSelect), static_cast<double>(max))});
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object SelectField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["values"] = fieldutil::ToJSONArray(values);
  o["maxSelect"] = maxSelect;
  o["required"] = required;
  return o;
}

Result<> SelectField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  if (auto r = fieldutil::ReadStringList(o, "values", values); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "maxSelect", maxSelect); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

SetterFunc SelectField::FindSetter(std::string_view key) const {
  auto m = fieldutil::ParseListModifier(key, GetName());
  if (!m) return {};
  return [name = GetName(), multiple = IsMultiple(), m = *m](Record& record, const Value& raw) {
    Value::StringList current;
    // Set starts from an empty list, so the stored items are replaced rather than merged.
    if (m != fieldutil::ListModifier::Set) current = record.GetRaw(name).ToStringList();
    auto list = fieldutil::ApplyListModifier(m, current, raw.ToStringList());
    record.SetRaw(name, fieldutil::StringListValue(std::move(list), multiple));
  };
}

Result<db::Value> SelectField::DriverValue(const Record& record) const {
  return fieldutil::StringListDBValue(record.GetRaw(GetName()).ToStringList(), IsMultiple());
}

}  // namespace tw::core
