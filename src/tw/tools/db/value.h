// Values bound to and read from SQLite statements, and the rows a query
// returns. Values are always bound as parameters, never pasted into SQL.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tw::db {

struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

struct Null {
  bool operator==(const Null&) const = default;
};

class Value {
 public:
  using Variant = std::variant<Null, int64_t, double, std::string, Blob>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(int64_t(b ? 1 : 0)) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Blob b) : v_(std::move(b)) {}

  bool IsNull() const { return std::holds_alternative<Null>(v_); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v_); }
  bool IsFloat() const { return std::holds_alternative<double>(v_); }
  bool IsText() const { return std::holds_alternative<std::string>(v_); }
  bool IsBlob() const { return std::holds_alternative<Blob>(v_); }

  // Lenient conversions in the manner of SQLite's own type affinity.
  int64_t AsInt() const;
  double AsFloat() const;
  std::string AsText() const;
  bool AsBool() const { return AsInt() != 0; }

  const Variant& variant() const { return v_; }
  bool operator==(const Value&) const = default;

  // The value as a SQL literal, for display only (the dev-mode SQL echo).
  std::string DisplayLiteral() const;

 private:
  Variant v_;
};

// Named parameters, in insertion order. `{:name}` in SQL binds `name`.
class Params {
 public:
  Params() = default;
  Params(std::initializer_list<std::pair<std::string, Value>> l) : items_(l) {}

  // Sets (or replaces) a parameter.
  Params& Set(std::string name, Value v);
  const Value* Find(std::string_view name) const;
  void Merge(const Params& other);
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::pair<std::string, Value>> items_;
};

// Column name -> value, in the table's column order (used for inserts and
// updates, where the order of the columns is the order written).
using ColumnMap = Params;

// One result row. Column names are shared between the rows of one result.
class Row {
 public:
  Row() = default;
  Row(std::shared_ptr<const std::vector<std::string>> cols, std::vector<Value> vals)
      : cols_(std::move(cols)), vals_(std::move(vals)) {}

  size_t size() const { return vals_.size(); }
  const Value& operator[](size_t i) const { return vals_[i]; }
  // nullptr when the row has no such column.
  const Value* Get(std::string_view column) const;
  const std::vector<std::string>& columns() const;
  const std::vector<Value>& values() const { return vals_; }

  std::string Text(std::string_view column) const;
  int64_t Int(std::string_view column) const;
  double Float(std::string_view column) const;
  bool Bool(std::string_view column) const { return Int(column) != 0; }

 private:
  std::shared_ptr<const std::vector<std::string>> cols_;
  std::vector<Value> vals_;
};

}  // namespace tw::db
