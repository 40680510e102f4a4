/*
 * Keeps a date-time column that the system fills in on create and/or update saves. StoredField
 * reads the collection's stored field list so that ValidateSettings can refuse to change onCreate
 * or onUpdate on an existing field. On each save, Intercept compares the record's value with the
 * last value written, which is kept under a record key made of kLastAutodateKeyPrefix plus the
 * field name. It stamps the current time only when the two are equal, and after the write it
 * records what was written. FindSetter makes assignments by field name do nothing, so the value
 * changes only through SetRaw or the interceptor.
 */
#include "tw/core/field_autodate.h"

#include "tw/core/app.h"
#include "tw/core/collection.h"
#include "tw/core/field_util.h"
#include "tw/core/record.h"

namespace tw::core {

namespace {

// The field of the same id in the stored version of `collection`, or nullptr.
Result<std::shared_ptr<const AutodateField>> StoredField(const Context& ctx, App& app, const Collection& collection,
                                                         const std::string& fieldId) {
  // A new collection has no stored version, so the null result means there are no stored settings
  // to compare against.
  if (collection.IsNew()) return nullptr;
  // Reads only the raw fields column of the single stored row with this collection's id.
  auto column = app.DB()
                    .NewQuery("SELECT [[fields]] FROM {{_collections}} WHERE [[id]] = {:id} LIMIT 1")
                    .Bind({{"id", collection.id}})
                    .WithContext(ctx)
                    .Scalar();
  if (!column) {
    // A missing row is treated like a new collection rather than as an error.
    if (column.error().HasKind(ErrorKind::NoRows)) return nullptr;
    return Fail(Errorf("loading the stored collection fields: {}", column.error()));
  }
  auto fields = FieldsList::FromDB(*column);
  if (!fields) return Fail(Errorf("loading the stored collection fields: {}", fields.error()));
  // If the stored field with this id has another type, the cast yields null, and the settings are
  // then checked as if the field were new.
  return std::dynamic_pointer_cast<const AutodateField>(fields->GetById(fieldId));
}

}  // namespace

std::string AutodateField::ColumnType(App&) const { return "TEXT DEFAULT '' NOT NULL"; }

// Whatever form the raw input has, the stored value is a DateTime.
Result<Value> AutodateField::PrepareValue(Record&, const Value& raw) const { return Value(raw.ToDateTime()); }

// There is no per-value rule because the value is set by the system.
Result<> AutodateField::ValidateValue(const Context&, App&, Record&) const { return Ok(); }

Result<> AutodateField::ValidateSettings(const Context& ctx, App& app, Collection& collection) const {
  validation::Errors errs = ValidateCommonSettings(*this);

  // The lookup is by id, not by name, so a renamed field is still compared with its own stored
  // settings.
  auto old = StoredField(ctx, app, collection, GetId());
  if (!old) return Fail(old.error());
  const validation::FieldError mismatch{"validation_values_mismatch", "Values don't match.", {}};
  // The two checks are independent, so both keys can be flagged at once.
  if (*old && (*old)->onCreate != onCreate) errs.Set("onCreate", mismatch);
  if (*old && (*old)->onUpdate != onUpdate) errs.Set("onUpdate", mismatch);

  // The required message is set only on keys without a mismatch error, so a mismatch error takes
  // precedence.
  if (!onCreate && !onUpdate) {
    auto fe = validation::ErrRequired();
    fe.message = "either onCreate or onUpdate must be enabled";
    if (!errs.Has("onCreate")) errs.Set("onCreate", fe);
    if (!errs.Has("onUpdate")) errs.Set("onUpdate", fe);
  }
  return fieldutil::ErrorsResult(std::move(errs));
}

boost::json::object AutodateField::ToJSON() const {
  boost::json::object o;
  // Help is left out of this field's JSON.
  CommonToJSON(o, /*withHelp=*/false);
  o["onCreate"] = onCreate;
  o["onUpdate"] = onUpdate;
  return o;
}

Result<> AutodateField::FromJSON(const boost::json::object& o) {
  if (auto r = CommonFromJSON(o); !r) return r;
  // The braced list calls both reads before the loop runs, so onUpdate is read even when onCreate
  // fails. The first failure in order is then returned.
  for (auto r : {fieldutil::ReadBool(o, "onCreate", onCreate), fieldutil::ReadBool(o, "onUpdate", onUpdate)}) {
    if (!r) return r;
  }
  return Ok();
}

SetterFunc AutodateField::FindSetter(std::string_view key) const {
  if (key != GetName()) return {};
  // Values assigned by field name are accepted and discarded. Any other key gets an empty
  // SetterFunc.
  return [](Record&, const Value&) {};
}

Result<> AutodateField::Intercept(const Context&, App&, Record& record, std::string_view action,
                                  const std::function<Result<>()>& next) const {
  const bool create = action == "createExecute";
  const bool update = action == "updateExecute";
  // Actions other than the two execute steps pass straight through.
  if (!create && !update) return next();

  const std::string& name = GetName();
  const std::string lastKey = std::string(kLastAutodateKeyPrefix) + name;
  if ((create && onCreate) || (update && onUpdate)) {
    // lastKey holds what an earlier save of this Record object wrote. On the first save it is
    // null, so the original value stands in.
    Value last = record.GetRaw(lastKey);
    if (last.IsNull()) last = record.Original()->GetRaw(name);
    // A value that differs from the last known one was set on purpose.
    if (record.GetRaw(name).ToDateTime() == last.ToDateTime()) {
      const auto now = types::DateTime::Now();
      record.SetRaw(name, Value(now));
      // Both keys are updated so that a later comparison sees the stamp as the known value.
      record.SetRaw(lastKey, Value(now));
    }
  }

  // A failed write returns at once, leaving lastKey as it was set before the write.
  if (auto r = next(); !r) return r;
  // Whatever was written is the base of the next comparison, also when
  // this action left the value alone.
  record.SetRaw(lastKey, Value(record.GetRaw(name).ToDateTime()));
  return Ok();
}

}  // namespace tw::core
