// FieldsList: a collection's ordered fields. Adding assigns missing ids
// ("type name" + decimal CRC-32 of the name, with 2, 3, ... appended on a
// clash) and replaces a field with the same id (or, for a field that came
// without id, the same name).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>

#include "tw/core/field.h"

namespace tw::core {

class FieldsList {
 public:
  FieldsList() = default;
  FieldsList(std::initializer_list<FieldPtr> fields) { Add(std::vector<FieldPtr>(fields)); }

  FieldPtr GetById(std::string_view id) const;
  FieldPtr GetByName(std::string_view name) const;
  std::vector<std::string> FieldNames() const;
  std::map<std::string, FieldPtr> AsMap() const;
  void RemoveById(std::string_view id);
  void RemoveByName(std::string_view name);
  // A deep copy (through JSON).
  FieldsList Clone() const;

  void Add(const std::vector<FieldPtr>& fields);
  void Add(FieldPtr f) { Add(std::vector<FieldPtr>{std::move(f)}); }
  // A negative position appends; one beyond the end inserts after it.
  void AddAt(int position, const std::vector<FieldPtr>& fields);
  // An array of field objects, or a single object.
  Result<> AddMarshaledJSON(std::string_view json);
  Result<> AddMarshaledJSONAt(int position, std::string_view json);

  boost::json::array ToJSON() const;
  static Result<FieldsList> FromJSON(const boost::json::value& v);
  // The column text of _collections.fields ("" reads as an empty list).
  static Result<FieldsList> FromDB(const db::Value& column);
  std::string String() const;

  size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  const FieldPtr& operator[](size_t i) const { return fields_[i]; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  const std::vector<FieldPtr>& items() const { return fields_; }

 private:
  void add(int position, FieldPtr f);
  std::vector<FieldPtr> fields_;
};

// Builds one field from its JSON object (reads "type" first).
Result<FieldPtr> FieldFromJSON(const boost::json::value& v);

}  // namespace tw::core
