// Value: what a record holds under a key, and what callers hand to it. Field
// types keep their values in typed form (text, number, date-time, lists of
// ids, raw JSON, password, point, files); input that arrives as JSON and
// custom data keep their JSON form; expanded relations hold records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "tw/tools/db/value.h"
#include "tw/tools/errors/error.h"
#include "tw/tools/types/datetime.h"

namespace tw::filesystem {
class File;  // an upload waiting to be stored
}

namespace tw::core {

class Record;
using RecordPtr = std::shared_ptr<Record>;
using FilePtr = std::shared_ptr<filesystem::File>;

// JSON text kept as written (the value of a json field).
struct JSONRaw {
  std::string text;
  bool operator==(const JSONRaw&) const = default;
};

struct GeoPoint {
  double lon = 0;
  double lat = 0;
  bool operator==(const GeoPoint&) const = default;
};

// A password field's value: the bcrypt hash, the plain text when it was
// just set (cleared after saving), and a hashing failure to report later.
struct PasswordValue {
  std::string hash;
  std::string plain;
  std::optional<Error> lastError;
  // Compares `plain` with the hash; false without a hash or after an error.
  bool Validate(std::string_view plain) const;
  bool operator==(const PasswordValue& o) const { return hash == o.hash && plain == o.plain; }
};

// One entry of a file field: a stored file name or a new upload.
using FileItem = std::variant<std::string, FilePtr>;

class Value {
 public:
  using StringList = std::vector<std::string>;
  using FileList = std::vector<FileItem>;
  using RecordList = std::vector<RecordPtr>;
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, StringList, types::DateTime,
                               JSONRaw, GeoPoint, PasswordValue, FileList, RecordPtr, RecordList, boost::json::value>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(StringList l) : v_(std::move(l)) {}
  Value(types::DateTime d) : v_(d) {}
  Value(JSONRaw j) : v_(std::move(j)) {}
  Value(GeoPoint p) : v_(p) {}
  Value(PasswordValue p) : v_(std::move(p)) {}
  Value(FileList f) : v_(std::move(f)) {}
  Value(FilePtr f) : v_(FileList{FileItem(std::move(f))}) {}
  Value(RecordPtr r) : v_(std::move(r)) {}
  Value(RecordList r) : v_(std::move(r)) {}
  // Kept as JSON as it is (use FromJSON to unwrap scalars).
  explicit Value(boost::json::value j) : v_(std::move(j)) {}
  // JSON input: scalars become their plain alternatives, arrays and objects
  // stay JSON.
  static Value FromJSON(const boost::json::value& j);

  bool IsNull() const;
  template <class T>
  bool Is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&v_);
  }
  template <class T>
  T* As() {
    return std::get_if<T>(&v_);
  }
  const Variant& variant() const { return v_; }

  // Lenient conversions for the typed getters.
  std::string ToString() const;
  double ToFloat() const;
  int64_t ToInt() const;
  bool ToBool() const;
  types::DateTime ToDateTime() const;
  // Unique, non-empty strings in order (a JSON array text is read as a list).
  StringList ToStringList() const;

  // The public JSON form (dates as text, raw JSON parsed, passwords empty,
  // files as names, records through their public export).
  boost::json::value ToJSON() const;
  // Appends the JSON text of ToJSON() without building it (json values as
  // written, compacted).
  void AppendJSON(std::string& out) const;
  // The form written to a database column (lists and objects as JSON text).
  db::Value ToDB() const;
  std::string ToJSONText() const;

  // Equality by content, with numbers compared by value.
  bool Equals(const Value& o) const;

 private:
  Variant v_;
};

}  // namespace tw::core
