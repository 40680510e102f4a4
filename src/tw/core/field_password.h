// PasswordField: a bcrypt hash. Setting the field by name hashes the given
// plain text with `cost`; the plain text stays readable through the field
// name until the record is saved, the hash through "name:hash". A stored
// hash ("$2...") loads as it is.
#pragma once

#include <string>

#include "tw/core/field.h"

namespace tw::core {

class PasswordField : public Field,
                      public SetterFinder,
                      public GetterFinder,
                      public RecordInterceptor,
                      public DriverValuer {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  const RecordInterceptor* AsRecordInterceptor() const override { return this; }
  const DriverValuer* AsDriverValuer() const override { return this; }
  static constexpr int64_t kDefaultCost = 10;
  static constexpr int64_t kMaxLength = 71;

  std::string pattern;
  int64_t min = 0;   // characters; 0: no minimum
  int64_t max = 0;   // characters; not positive: kMaxLength
  int64_t cost = 0;  // bcrypt cost; not positive: kDefaultCost
  bool required = false;

  std::string Type() const override { return field_types::kPassword; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  SetterFunc FindSetter(std::string_view key) const override;
  GetterFunc FindGetter(std::string_view key) const override;
  const GetterFinder* AsGetterFinder() const override { return this; }
  // Clears the plain text once a create or update has succeeded.
  Result<> Intercept(const Context& ctx, App& app, Record& record, std::string_view action,
                     const std::function<Result<>()>& next) const override;
  Result<db::Value> DriverValue(const Record& record) const override;
};

// A bcrypt ("$2b$") hash of `plain` with the given cost (10 when not
// positive). Plain texts longer than 72 bytes are refused (bcrypt would
// ignore the rest). Error texts never contain the password.
Result<std::string> HashPassword(std::string_view plain, int64_t cost);

}  // namespace tw::core
