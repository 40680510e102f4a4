// AutodateField: a date-time the system sets when a record is created
// and/or updated. Setting it by name is ignored; a value changed with
// SetRaw before the save is kept.
#pragma once

#include <string>
#include <string_view>

#include "tw/core/field.h"

namespace tw::core {

// The record key that remembers the value last written for an autodate
// field (followed by the field name).
inline constexpr std::string_view kLastAutodateKeyPrefix = "@twInternal_last_autodate_";

class AutodateField : public Field, public SetterFinder, public RecordInterceptor {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  const RecordInterceptor* AsRecordInterceptor() const override { return this; }
  bool onCreate = false;
  bool onUpdate = false;

  std::string Type() const override { return field_types::kAutodate; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  // onCreate and onUpdate of a stored field cannot change, and one of
  // them must be set.
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  // The common keys without "help", then onCreate and onUpdate.
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  // The field name answers with a setter that does nothing.
  SetterFunc FindSetter(std::string_view key) const override;
  // On "createExecute" (onCreate) and "updateExecute" (onUpdate): an
  // unchanged value becomes the current time before the write.
  Result<> Intercept(const Context& ctx, App& app, Record& record, std::string_view action,
                     const std::function<Result<>()>& next) const override;
};

}  // namespace tw::core
