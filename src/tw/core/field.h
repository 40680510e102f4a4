// Field: one typed column of a collection. A type knows its JSON settings,
// its SQLite column, how to normalise and validate a value, and how to
// validate its own settings; optional abilities (setters and getters for
// modifier keys, record interceptors, the value written to the database,
// multiple values, request body size) are extra interfaces it may add.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/core/value.h"
#include "tw/tools/context/context.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/field_error.h"

namespace tw::core {

class BaseApp;
using App = BaseApp;
class Collection;
class Record;
class Field;
class GetterFinder;
class SetterFinder;
class RecordInterceptor;
class DriverValuer;
using FieldPtr = std::shared_ptr<Field>;

class Field {
 public:
  virtual ~Field() = default;

  const std::string& GetId() const { return id_; }
  void SetId(std::string id) { id_ = std::move(id); }
  const std::string& GetName() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool GetSystem() const { return system_; }
  void SetSystem(bool v) { system_ = v; }
  bool GetHidden() const { return hidden_; }
  void SetHidden(bool v) { hidden_ = v; }
  bool GetPresentable() const { return presentable_; }
  void SetPresentable(bool v) { presentable_ = v; }
  const std::string& GetHelp() const { return help_; }
  void SetHelp(std::string v) { help_ = std::move(v); }

  virtual std::string Type() const = 0;
  // The SQLite column definition, e.g. "TEXT DEFAULT '' NOT NULL".
  virtual std::string ColumnType(App& app) const = 0;
  // Normalises an incoming value (an absent value is a null Value).
  virtual Result<Value> PrepareValue(Record& record, const Value& raw) const = 0;
  // Validates the record's current value of this field; failures carry a
  // validation::FieldError payload (see ValueError below).
  virtual Result<> ValidateValue(const Context& ctx, App& app, Record& record) const = 0;
  // Validates the field's settings within its collection; failures carry
  // validation::Errors keyed by setting name.
  virtual Result<> ValidateSettings(const Context& ctx, App& app, Collection& collection) const = 0;

  // Settings as JSON: the common keys (name, id, system, hidden,
  // presentable, help) then the type's own, in their documented order.
  // The "type" key is added by FieldsList.
  virtual boost::json::object ToJSON() const;
  // Reads the settings written by ToJSON (unknown keys are ignored).
  virtual Result<> FromJSON(const boost::json::object& o);
  // A deep copy (through JSON).
  FieldPtr Clone() const;

  // The optional abilities below without a dynamic_cast: records ask every
  // field for them on every get, set, save step and export, which are the
  // hot paths of the API. A type that has an ability returns `this`.
  virtual const GetterFinder* AsGetterFinder() const { return nullptr; }
  virtual const SetterFinder* AsSetterFinder() const { return nullptr; }
  virtual const RecordInterceptor* AsRecordInterceptor() const { return nullptr; }
  virtual const DriverValuer* AsDriverValuer() const { return nullptr; }

 protected:
  // Writes / reads the common keys; types call these around their own.
  void CommonToJSON(boost::json::object& o, bool withHelp = true) const;
  Result<> CommonFromJSON(const boost::json::object& o);

 private:
  std::string id_, name_, help_;
  bool system_ = false, hidden_ = false, presentable_ = false;
};

// ---- optional abilities

using SetterFunc = std::function<void(Record& record, const Value& raw)>;
using GetterFunc = std::function<Value(const Record& record)>;

class SetterFinder {
 public:
  virtual ~SetterFinder() = default;
  // The setter for a record key (the field name, or the name with a
  // modifier such as "+", "-" or ":autogenerate"), or an empty function.
  virtual SetterFunc FindSetter(std::string_view key) const = 0;
};

class GetterFinder {
 public:
  virtual ~GetterFinder() = default;
  virtual GetterFunc FindGetter(std::string_view key) const = 0;
};

// Wraps a record action ("validate", "create", "createExecute",
// "afterCreate", ...); `next` runs the action itself.
class RecordInterceptor {
 public:
  virtual ~RecordInterceptor() = default;
  virtual Result<> Intercept(const Context& ctx, App& app, Record& record, std::string_view action,
                             const std::function<Result<>()>& next) const = 0;
};

class DriverValuer {
 public:
  virtual ~DriverValuer() = default;
  // The value written to the database column.
  virtual Result<db::Value> DriverValue(const Record& record) const = 0;
};

class MultiValuer {
 public:
  virtual ~MultiValuer() = default;
  virtual bool IsMultiple() const = 0;
};

class MaxBodySizeCalculator {
 public:
  virtual ~MaxBodySizeCalculator() = default;
  virtual int64_t CalculateMaxBodySize() const = 0;
};

// ---- registry

using FieldFactory = std::function<FieldPtr()>;

// A new field of the registered type, or nullptr for an unknown type.
FieldPtr NewField(std::string_view type);
// Every registered type name, in registration order.
const std::vector<std::string>& FieldTypes();
void RegisterFieldType(std::string type, FieldFactory factory);

// Field type names.
namespace field_types {
inline constexpr const char* kText = "text";
inline constexpr const char* kNumber = "number";
inline constexpr const char* kBool = "bool";
inline constexpr const char* kEmail = "email";
inline constexpr const char* kURL = "url";
inline constexpr const char* kEditor = "editor";
inline constexpr const char* kDate = "date";
inline constexpr const char* kAutodate = "autodate";
inline constexpr const char* kSelect = "select";
inline constexpr const char* kFile = "file";
inline constexpr const char* kRelation = "relation";
inline constexpr const char* kJSON = "json";
inline constexpr const char* kPassword = "password";
inline constexpr const char* kGeoPoint = "geoPoint";
}  // namespace field_types

// The checks of the settings every type shares (id, name, help), keyed by
// setting name; types merge their own checks into the result.
validation::Errors ValidateCommonSettings(const Field& f);

// Helpers for value validation errors: a failure with a FieldError payload
// (code, message with {{.placeholders}}, params).
Error ValueError(std::string code, std::string message, validation::Params params = {});

}  // namespace tw::core
