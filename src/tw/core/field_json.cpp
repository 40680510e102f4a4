/*
 * Turns whatever a record holds for a JSON field into JSONRaw text, then validates and stores that
 * text. ToJSONRaw is the one conversion used by PrepareValue, ValidateValue and DriverValue. Null
 * becomes empty text, JSONRaw passes through, strings go through FromText, and other values are
 * serialized with ToJSONText. Empty text stands for no value and is written as SQL NULL.
 */
#include "tw/core/field_json.h"

#include <boost/json.hpp>

#include "tw/core/field_util.h"
#include "tw/core/record.h"
#include "tw/tools/json/json.h"

namespace tw::core {

namespace {

// Strips only space, tab, newline and carriage return, so the required check sees " [] " the same
// as "[]".
std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// An empty string becomes the JSON string "" rather than an absent value, and the literals null,
// true and false are kept as JSON.
JSONRaw FromText(const std::string& s) {
  if (s.empty()) return JSONRaw{"\"\""};
  if (s == "null" || s == "true" || s == "false") return JSONRaw{s};
  char c = s.front();
  // Only text whose first character can begin a JSON number, string, array or object is parsed.
  // For example, "12" stays the number 12, while "abc", " 12" (leading space) or the invalid "[1,"
  // each become a quoted JSON string.
  bool looksLikeJSON = c == '"' || c == '-' || (c >= '0' && c <= '9') || c == '[' || c == '{';
  if (looksLikeJSON && json::IsValid(s)) return JSONRaw{s};
  std::string quoted;
  json::AppendString(quoted, s);
  return JSONRaw{std::move(quoted)};
}

}  // namespace

JSONRaw ToJSONRaw(const Value& raw) {
  if (raw.IsNull()) return JSONRaw{};
  if (auto* j = raw.As<JSONRaw>()) return *j;
  if (auto* s = raw.As<std::string>()) return FromText(*s);
  return JSONRaw{raw.ToJSONText()};
}

std::string JSONField::ColumnType(App&) const { return "JSON DEFAULT NULL"; }

Result<Value> JSONField::PrepareValue(Record&, const Value& raw) const { return Value(ToJSONRaw(raw)); }

Result<> JSONField::ValidateValue(const Context&, App&, Record& record) const {
  auto raw = ToJSONRaw(record.GetRaw(GetName()));
  int64_t max = CalculateMaxBodySize();
  // Size is measured in bytes of the JSON text and checked before validity, so an oversized
  // malformed value reports the size error.
  if (static_cast<int64_t>(raw.text.size()) > max) {
    return Fail(ValueError("validation_json_size_limit", "The maximum allowed JSON size is {{.maxSize}} bytes",
                           {{"maxSize", max}}));
  }
  if (!raw.text.empty() && !json::IsValid(raw.text)) {
    return Fail(ValueError("validation_invalid_json", "Must be a valid json value"));
  }
  // A required value must hold content: empty text, null, an empty array, an empty object and the
  // empty string all fail, while 0 or false pass.
  if (required) {
    auto t = Trim(raw.text);
    if (t.empty() || t == "null" || t == "[]" || t == "{}" || t == "\"\"") {
      return fieldutil::FailWith(validation::ErrRequired());
    }
  }
  return Ok();
}

Result<> JSONField::ValidateSettings(const Context&, App&, Collection&) const {
  using namespace validation;
  Errors errs = ValidateCommonSettings(*this);
  // maxSize may be 0, which means the default; only the first failing rule is reported.
  fieldutil::SetFirst(errs, "maxSize",
                      {MinNumber(static_cast<double>(maxSize), 0),
                       MaxNumber(static_cast<double>(maxSize), static_cast<double>(fieldutil::kMaxSafeInteger))});
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object JSONField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["maxSize"] = maxSize;
  o["required"] = required;
  return o;
}

Result<> JSONField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "maxSize", maxSize); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

Result<db::Value> JSONField::DriverValue(const Record& record) const {
  auto raw = ToJSONRaw(record.GetRaw(GetName()));
  // Empty text, as produced for a null input, is stored as SQL NULL rather than as an empty
  // string.
  if (raw.text.empty()) return db::Value();
  return db::Value(std::move(raw.text));
}

}  // namespace tw::core
