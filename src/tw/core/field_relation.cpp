/*
 * Stores a relation's ids. PrepareValue and the setters from FindSetter turn raw input into one id
 * string or an id list, depending on IsMultiple, and DriverValue turns the stored value into a
 * text cell or JSON array text. ValidateValue checks the count bounds, then runs one COUNT query
 * to confirm that every id is a row of the target collection's table. ValidateSettings checks the
 * target collection by its id, rejects retargeting an existing field, and checks minSelect against
 * maxSelect. ToJSON and FromJSON carry the same five settings.
 */
#include "tw/core/field_relation.h"

#include <boost/json.hpp>

#include "tw/core/app.h"
#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

std::string RelationField::ColumnType(App&) const {
  // IsMultiple switches at maxSelect > 1, so moving maxSelect across 1 changes the column between
  // a text cell and a JSON array defaulting to [].
  return IsMultiple() ? "JSON DEFAULT '[]' NOT NULL" : "TEXT DEFAULT '' NOT NULL";
}

Result<Value> RelationField::PrepareValue(Record&, const Value& raw) const {
  // In single mode only the last id survives: ["a","b"] with maxSelect 1 becomes "b". Unlike the
  // setters, no deduplication happens here.
  return fieldutil::StringListValue(raw.ToStringList(), IsMultiple());
}

Result<> RelationField::ValidateValue(const Context& ctx, App& app, Record& record) const {
  auto ids = record.GetRaw(GetName()).ToStringList();
  if (ids.empty()) {
    if (required) return fieldutil::FailWith(validation::ErrRequired());
    return Ok();
  }
  // minSelect is checked before the upper bound, so a list that is too short is reported even when
  // maxSelect is also violated.
  auto count = static_cast<int64_t>(ids.size());
  if (minSelect > 0 && count < minSelect) {
    return Fail(ValueError("validation_not_enough_values", "Select at least {{.minSelect}}", {{"minSelect", minSelect}}));
  }
  // A maxSelect of 0 means one id: with maxSelect 0 and two ids, count 2 > 1 fails.
  int64_t max = maxSelect > 0 ? maxSelect : 1;
  if (count > max) {
    return Fail(ValueError("validation_too_many_values", "Select no more than {{.maxSelect}}", {{"maxSelect", max}}));
  }

  // The lookup also accepts a name, so the id comparison makes sure the target was found by its
  // id.
  auto target = app.FindCachedCollectionByNameOrId(collectionId);
  if (!target || !*target || (*target)->id != collectionId) {
    return Fail(ValueError("validation_missing_rel_collection", "Relation connection is missing or cannot be accessed"));
  }

  // Every id is bound into one IN list, and the row count must equal the list length. Duplicate
  // ids make the two differ: ids ["a","a"] with "a" present count 1 against 2 and fail.
  std::vector<db::Value> bound(ids.begin(), ids.end());
  auto found = app.DB()
                   .Select({"COUNT(*)"})
                   .From((*target)->name)
                   .Where(db::In("id", std::move(bound)))
                   .WithContext(ctx)
                   .Scalar();
  // A failing count (the table is gone, the query was interrupted) cannot
  // confirm the ids either.
  if (!found || found->AsInt() != count) {
    return Fail(ValueError("validation_missing_rel_records", "Failed to find all relation records with the provided ids"));
  }
  return Ok();
}

Result<> RelationField::ValidateSettings(const Context&, App& app, Collection& collection) const {
  using namespace validation;
  Errors errs = ValidateCommonSettings(*this);

  Check changed, missing, nonView;
  if (!collectionId.empty()) {
    if (!collection.IsNew()) {
      // Only an existing collection is compared, against its stored field with the same field id;
      // a new field has no old target to keep.
      if (auto old = app.FindCachedCollectionByNameOrId(collection.id); old && *old) {
        auto oldField = std::dynamic_pointer_cast<RelationField>((*old)->fields.GetById(GetId()));
        if (oldField && oldField->collectionId != collectionId) {
          changed = FieldError{"validation_field_relation_change", "The relation collection cannot be changed.", {}};
        }
      }
    }
    // The lookup also matches names; a relation must name its target by id.
    auto target = app.FindCachedCollectionByNameOrId(collectionId);
    if (!target || !*target || (*target)->id != collectionId) {
      missing = FieldError{"validation_field_relation_missing_collection", "The relation collection doesn't exist.", {}};
    } else if ((*target)->IsView() && !collection.IsView()) {
      nonView = FieldError{"validation_relation_field_non_view_base_collection",
                           "Only view collections are allowed to have relations to other views.",
                           {}};
    }
  }
  // SetFirst reports only the first failing check, so an empty collectionId shows "required" and
  // hides the others.
  fieldutil::SetFirst(errs, "collectionId", {Required(collectionId.empty()), changed, missing, nonView});
  fieldutil::SetFirst(errs, "minSelect", {MinNumber(static_cast<double>(minSelect), 0)});
  // With minSelect 2 and maxSelect 0 the field is required. With minSelect 3 and maxSelect 2 the
  // MinNumber check fails, because maxSelect must be at least max(minSelect, 0).
  fieldutil::SetFirst(errs, "maxSelect",
                      {Required(minSelect > 0 && maxSelect == 0),
                       MinNumber(static_cast<double>(maxSelect), static_cast<double>(std::max<int64_t>(minSelect, 0)))});
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object RelationField::ToJSON() const {
  boost::json::object o;
  CommonToJSON(o);
  o["collectionId"] = collectionId;
  o["cascadeDelete"] = cascadeDelete;
  o["minSelect"] = minSelect;
  o["maxSelect"] = maxSelect;
  o["required"] = required;
  return o;
}

// Reading stops at the first bad key; settings read before it are already assigned.
Result<> RelationField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  if (auto r = fieldutil::ReadString(o, "collectionId", collectionId); !r) return r;
  if (auto r = fieldutil::ReadBool(o, "cascadeDelete", cascadeDelete); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "minSelect", minSelect); !r) return r;
  if (auto r = fieldutil::ReadInt(o, "maxSelect", maxSelect); !r) return r;
  return fieldutil::ReadBool(o, "required", required);
}

SetterFunc RelationField::FindSetter(std::string_view key) const {
  auto m = fieldutil::ParseListModifier(key, GetName());
  if (!m) return {};
  // The name and the multiplicity are captured when the setter is looked up, so the returned
  // function does not refer to this field object.
  return [name = GetName(), multiple = IsMultiple(), m = *m](Record& record, const Value& raw) {
    Value::StringList current;
    // A plain set ignores the current value; the other modifiers combine the given ids with the
    // stored list.
    if (m != fieldutil::ListModifier::Set) current = record.GetRaw(name).ToStringList();
    auto list = fieldutil::ApplyListModifier(m, current, raw.ToStringList());
    record.SetRaw(name, fieldutil::StringListValue(std::move(list), multiple));
  };
}

Result<db::Value> RelationField::DriverValue(const Record& record) const {
  return fieldutil::StringListDBValue(record.GetRaw(GetName()).ToStringList(), IsMultiple());
}

}  // namespace tw::core
