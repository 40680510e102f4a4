/*
 * Implements the rich-text field as a text column. The value's size in bytes is capped by
 * CalculateMaxBodySize, which uses maxSize, or kDefaultMaxSize when maxSize is 0 or less. The
 * settings keep maxSize between 0 and the largest safe integer.
 */
#include "tw/core/field_editor.h"

#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

std::string EditorField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

Result<Value> EditorField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToString()); }

Result<> EditorField::ValidateValue(const Context&, App&, Record& record) const {
  const std::string value = record.GetRaw(GetName()).ToString();
  // An empty string is the empty value, and it skips the size check.
  if (value.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  // The size is measured in bytes, not characters. For example, with maxSize 0 the limit is 5 <<
  // 20 = 5242880 bytes.
  const int64_t limit = CalculateMaxBodySize();
  if (static_cast<int64_t>(value.size()) > limit) {
    return fieldutil::FailWith(validation::FieldError{
        "validation_content_size_limit", "The maximum allowed content size is {{.maxSize}} bytes", {{"maxSize", limit}}});
  }
  return Ok();
}

Result<> EditorField::ValidateSettings(const Context&, App&, Collection&) const {
  validation::Errors errs = ValidateCommonSettings(*this);
  // Only the first failing bound is reported under "maxSize"; a negative value fails the minimum.
  fieldutil::SetFirst(errs, "maxSize",
                      {validation::MinNumber(double(maxSize), 0),
                       validation::MaxNumber(double(maxSize), double(fieldutil::kMaxSafeInteger))});
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object EditorField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["maxSize"] = maxSize;
  o["convertURLs"] = convertURLs;
  o["required"] = required;
  return o;
}

Result<> EditorField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // Every read in the list runs before any result is checked; the first failure in order is
  // returned.
  for (auto r : {fieldutil::ReadInt(o, "maxSize", maxSize), fieldutil::ReadBool(o, "convertURLs", convertURLs),
                 fieldutil::ReadBool(o, "required", required)}) {
    if (!r) return r;
  }
  return Ok();
}

}  // namespace tw::core
