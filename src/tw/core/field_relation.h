// RelationField: ids of records of another collection (`collectionId`).
// Single (maxSelect 0 or 1) keeps one id, multiple a list stored as a JSON
// array; the modifier keys "+name", "name+" and "name-" prepend, append and
// remove ids. `cascadeDelete` and `required` decide what deleting a
// referenced record does to the referencing one.
#pragma once

#include <string>

#include "tw/core/field.h"

namespace tw::core {

class RelationField : public Field, public SetterFinder, public DriverValuer, public MultiValuer {
 public:
  const SetterFinder* AsSetterFinder() const override { return this; }
  const DriverValuer* AsDriverValuer() const override { return this; }
  std::string collectionId;
  bool cascadeDelete = false;
  int64_t minSelect = 0;
  int64_t maxSelect = 0;
  bool required = false;

  std::string Type() const override { return field_types::kRelation; }
  std::string ColumnType(App& app) const override;
  Result<Value> PrepareValue(Record& record, const Value& raw) const override;
  // Counts and, for a non-empty value, checks that every id exists in the
  // target collection's table.
  Result<> ValidateValue(const Context& ctx, App& app, Record& record) const override;
  Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const override;
  boost::json::object ToJSON() const override;
  Result<> FromJSON(const boost::json::object& o) override;

  SetterFunc FindSetter(std::string_view key) const override;
  Result<db::Value> DriverValue(const Record& record) const override;
  bool IsMultiple() const override { return maxSelect > 1; }
};

}  // namespace tw::core
