// TextField: a string column, optionally the collection's primary key. Can
// bound the length in characters, require a pattern, and fill an empty value
// of a new record from an autogenerate pattern.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tw/core/field.h"

namespace tw::core {

class TextField : public Field, public SetterFinder, public RecordInterceptor {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  const RecordInterceptor* AsRecordInterceptor() const override { return this; }
  // Values longer than this fail when `max` is 0.
  static constexpr int64_t kDefaultMaxChars = 5000;
  // The pattern under which primary keys skip the existence and character checks.
  static constexpr std::string_view kDefaultIdPattern = "^[a-z0-9]+$";

  int64_t min = 0;  // characters
  int64_t max = 0;  // characters; 0: kDefaultMaxChars
  std::string pattern;
  std::string autogeneratePattern;
  bool required = false;
  bool primaryKey = false;

  std::string Type() const override { return field_types::kText; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  // "name" sets the text; "name:autogenerate" appends a value generated
  // from autogeneratePattern to the given text.
  SetterFunc FindSetter(std::string_view key) const override;
  // On "validate" and "create": an empty value of a new record gets a
  // generated one.
  Result<> Intercept(const Context& ctx, App& app, Record& record, std::string_view action,
                     const std::function<Result<>()>& next) const override;

  // A new value from autogeneratePattern ("" when there is none).
  Result<std::string> Autogenerate() const;

 private:
  // The checks that need no database: required, length, pattern and the
  // primary key's characters.
  std::optional<validation::FieldError> CheckPlain(std::string_view value) const;
};

}  // namespace tw::core
